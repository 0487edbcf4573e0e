// The hostile clipboard owner of fixtures/selection_owner.cpp, run on the display of $DISPLAY for
// the life of the object.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace zd::testing {

class HostileOwner {
 public:
  // Returns once it owns the clipboard.
  explicit HostileOwner(const std::string& mode, std::size_t size = 0) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    char tmpl[] = "/tmp/zd-owner-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    count_ = tmpl;
    std::vector<std::string> args{ZD_SELECTION_OWNER, mode, std::to_string(size), count_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, ZD_SELECTION_OWNER, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
    if (rc != 0 || !out_ || line() != "ready") throw std::runtime_error("the clipboard owner did not start");
  }
  ~HostileOwner() {
    stop();
    if (out_) std::fclose(out_);
    ::unlink(count_.c_str());
  }
  HostileOwner(const HostileOwner&) = delete;
  HostileOwner& operator=(const HostileOwner&) = delete;

  // Ends the owner and answers how many bytes requestors took from it in all.
  std::size_t taken() {
    stop();
    std::size_t n = 0;
    std::ifstream(count_) >> n;
    return n;
  }

 private:
  std::string line() {
    std::string l;
    for (int c = std::fgetc(out_); c != EOF && c != '\n'; c = std::fgetc(out_)) l += static_cast<char>(c);
    return l;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string count_;
};

}  // namespace zd::testing
