// Shared pieces of the transport tests: callback recorders, child processes of the tests (peers,
// socat, sshd), waiting, and counting this process's descriptors, threads and children.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/scoped_env.h"
#include "term/transport.h"

namespace zd::term::test {

using namespace std::chrono_literals;

// Records what a transport hands to OnData and OnExit, in order.
class Recorder {
 public:
  OnData on_data();
  OnExit on_exit();

  std::string text() const;
  int exits() const;
  // The order of events: 'd' per data chunk, 'x' per exit.
  std::string events() const;
  bool wait_for_text(const std::string& needle, std::chrono::milliseconds timeout = 10s) const;
  bool wait_for_exit(std::chrono::milliseconds timeout = 10s) const;

 private:
  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::string text;
    std::string events;
    int exits = 0;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

// A program the test starts; killed (by its pid) and reaped when dropped.
class Process {
 public:
  struct Options {
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    bool quiet_stderr = false;
  };
  Process(std::vector<std::string> argv, Options opts);
  Process(std::vector<std::string> argv) : Process(std::move(argv), Options{}) {}
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void send_line(const std::string& line);
  // Lines read from the program's standard output so far.
  std::vector<std::string> lines() const;
  bool wait_for_line(const std::function<bool(const std::string&)>& pred,
                     std::chrono::milliseconds timeout = 10s, std::string* found = nullptr) const;
  void kill(int sig);
  // Waits for the program to end; its exit status, or -1 after the timeout.
  int wait(std::chrono::milliseconds timeout = 10s);
  bool running();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

using zd::testing::ScopedEnv;

std::size_t open_fds();
std::size_t threads();
// Threads of ours whose name ends in "reader": the transports' reader threads.
std::size_t reader_threads();
// Children of this process that have ended but were never collected.
std::vector<pid_t> zombie_children();
bool process_gone(pid_t pid);  // no such process, or only its zombie is left

void write_file(const std::filesystem::path& p, const std::string& text, int mode = 0644);
std::string read_file(const std::filesystem::path& p);
std::string fixture(const std::string& name);  // path of a file in libs/term/tests
std::uint16_t free_port();
// Runs a program to its end and returns its standard output.
std::string run(const std::vector<std::string>& argv);

}  // namespace zd::term::test
