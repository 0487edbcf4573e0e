#include "app/remote/hostlock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using zd::hostlock::HostLock;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "hostlock-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// A child that sleeps until killed, standing in for another process of the user.
pid_t sleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    pause();
    _exit(0);
  }
  return pid;
}

void reap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

TEST(HostLock, OneHolderAtATimeAcrossProcesses) {
  TempDir d;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    HostLock other(d.path);
    char ok = other.try_take() ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  HostLock mine(d.path);
  EXPECT_FALSE(mine.try_take());
  EXPECT_FALSE(mine.held());
  // A crash of the holder frees the lock for the next pass.
  reap(child);
  EXPECT_TRUE(mine.try_take());
  EXPECT_TRUE(mine.try_take());  // held already: still true, no second descriptor
  // The file is the lock's object only: never written, still there after release.
  mine.release();
  EXPECT_FALSE(mine.held());
  EXPECT_EQ(fs::file_size(d.path / "remote-host.lock"), 0u);
  close(ready[0]);
  close(ready[1]);
}

TEST(HostLock, AnOutsideFlockKeepsItUntilReleased) {
  TempDir d;
  std::string lock = (d.path / "remote-host.lock").string();
  // -o: only flock(1) itself holds the lock, so ending it frees the lock.
  std::string cmd = "flock -x -o " + lock + " sleep 30 & echo $! > " + (d.path / "pid").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  HostLock mine(d.path);
  bool taken = true;
  for (int i = 0; i < 50 && taken; ++i) {  // give flock(1) time to take it
    taken = mine.try_take();
    if (taken) mine.release();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(taken);
  std::ifstream pidfile(d.path / "pid");
  pid_t holder = 0;
  pidfile >> holder;
  ASSERT_GT(holder, 0);
  kill(holder, SIGTERM);
  bool later = false;
  for (int i = 0; i < 100 && !later; ++i) {
    later = mine.try_take();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(later);
}

TEST(HostLock, OnlyALiveOtherProcessAsksForAHandoff) {
  TempDir d;
  HostLock lock(d.path);
  pid_t live = sleeper();
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  struct Case {
    std::string content;
    bool asks;
  } cases[] = {
      {std::to_string(live), true},
      {" \n" + std::to_string(live) + "\n", true},
      {"+" + std::to_string(live), true},
      {"1", true},  // init: exists, not ours to signal (or ours as root)
      {std::to_string(getpid()), false},
      {std::to_string(dead), false},
      {"0", false},
      {"-5", false},
      {"pid", false},
      {std::to_string(live) + "x", false},
      {"99999999999", false},
      {"", false},
      {std::string(1000, '7'), false},
  };
  for (const auto& c : cases) {
    write(d.path / "remote-host.handoff", c.content);
    EXPECT_EQ(lock.handoff_requested(), c.asks) << "content: " << c.content;
  }
  lock.clear_handoff();
  EXPECT_FALSE(lock.handoff_requested());
  // A request names this process, replacing whatever was there.
  write(d.path / "remote-host.handoff", "123456789");
  ASSERT_FALSE(lock.request_handoff());
  std::ifstream in(d.path / "remote-host.handoff");
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, std::to_string(getpid()));
  reap(live);
}
