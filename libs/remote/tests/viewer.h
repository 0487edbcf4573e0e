// The independent viewer (fixtures/viewer.py, aiortc and PyAV) as a test fixture: started with
// pipes, its JSON lines collected by a reader thread, waited on by condition.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zd_paths.h"

extern char** environ;

namespace zd::remote::testing {

class Viewer {
 public:
  // `script`: another fixture of the same JSON-lines shape under fixtures/.
  explicit Viewer(std::vector<std::string> extra = {}, const std::string& script = "viewer.py") {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<std::string> args{"/usr/bin/python3", ZD_SOURCE_DIR "/libs/remote/tests/fixtures/" + script};
    for (auto& e : extra) args.push_back(e);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, "/usr/bin/python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      throw std::runtime_error("could not start the viewer");
    }
    in_ = in[1];
    out_ = fdopen(out[0], "r");
    reader_ = std::thread([this] { read_lines(); });
  }
  ~Viewer() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      // A viewer that does not end on its closed input within 5 s is stopped.
      for (int i = 0; i < 100; ++i) {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (out_) fclose(out_);
  }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  void command(const nlohmann::json& j) {
    std::string s = j.dump() + "\n";
    if (write(in_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) throw std::runtime_error("viewer gone");
  }

  // The first line from index `from` on that satisfies `pred`, waiting up to `limit`; null when none.
  nlohmann::json wait(const std::function<bool(const nlohmann::json&)>& pred, std::chrono::milliseconds limit,
                      std::size_t* from = nullptr) {
    std::unique_lock l(m_);
    std::size_t i = from ? *from : 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (; i < lines_.size(); ++i)
        if (pred(lines_[i])) {
          if (from) *from = i + 1;
          return lines_[i];
        }
      if (done_ || cv_.wait_until(l, deadline) == std::cv_status::timeout) {
        for (; i < lines_.size(); ++i)
          if (pred(lines_[i])) {
            if (from) *from = i + 1;
            return lines_[i];
          }
        if (from) *from = i;
        return nullptr;
      }
    }
  }
  nlohmann::json wait_key(const std::string& key, std::chrono::milliseconds limit, std::size_t* from = nullptr) {
    return wait([&](const nlohmann::json& j) { return j.contains(key); }, limit, from);
  }
  std::size_t count() {
    std::lock_guard l(m_);
    return lines_.size();
  }

 private:
  void read_lines() {
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&buf, &cap, out_)) > 0) {
      auto j = nlohmann::json::parse(std::string(buf, n), nullptr, false);
      if (j.is_discarded()) continue;
      {
        std::lock_guard l(m_);
        lines_.push_back(std::move(j));
      }
      cv_.notify_all();
    }
    free(buf);
    {
      std::lock_guard l(m_);
      done_ = true;
    }
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> lines_;
  bool done_ = false;
};

}  // namespace zd::remote::testing
