// A private D-Bus session with its own gnome-keyring daemon (login keyring unlocked) for a whole test
// program, in a temporary home that is removed afterwards. GLib keeps one bus connection per
// process, so a program that uses it registers it once as a global environment.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zd::platform::testing {

class PrivateKeyring : public ::testing::Environment {
 public:
  // set_home false leaves HOME alone, for programs whose children must find the real one.
  explicit PrivateKeyring(bool set_home = true) : set_home_(set_home) {}

  void SetUp() override {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/zd-keyring-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
    if (set_home_) setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // The bus is a child that dies with this process, even when it is killed; the keyring daemon
    // ends with its bus.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t parent = getpid();
    bus_pid_ = fork();
    ASSERT_GE(bus_pid_, 0);
    if (bus_pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      close(fds[0]);
      std::string fd = "--print-address=" + std::to_string(fds[1]);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", fd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string address;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    close(fds[0]);
    ASSERT_FALSE(address.empty()) << "no D-Bus session daemon";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // With a password on its input the daemon creates and unlocks the login keyring. It forks away
    // from us, and one that had not reached the bus before the bus ended never ends by itself, so
    // TearDown ends it by the runtime folder only this environment gives out.
    [[maybe_unused]] int rc =
        std::system("printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1");
  }

  void TearDown() override {
    if (bus_pid_ > 0) {
      kill(bus_pid_, SIGTERM);
      waitpid(bus_pid_, nullptr, 0);
    }
    end_keyring_daemons();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

 private:
  // Each gnome-keyring-daemon started in this environment, found by its XDG_RUNTIME_DIR.
  std::vector<pid_t> keyring_daemons() const {
    namespace fs = std::filesystem;
    const std::string mine = "XDG_RUNTIME_DIR=" + (home_ / "run").string();
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream comm(e.path() / "comm");
      std::string c;
      if (!std::getline(comm, c) || c.rfind("gnome-keyring", 0) != 0) continue;
      std::ifstream env(e.path() / "environ", std::ios::binary);
      for (std::string var; std::getline(env, var, '\0');) {
        if (var == mine) {
          out.push_back(std::stoi(name));
          break;
        }
      }
    }
    return out;
  }

  void end_keyring_daemons() const {
    for (pid_t pid : keyring_daemons()) kill(pid, SIGTERM);
    for (int i = 0; i < 50 && !keyring_daemons().empty(); ++i) usleep(100'000);
    for (pid_t pid : keyring_daemons()) kill(pid, SIGKILL);
  }

  bool set_home_;
  std::filesystem::path home_;
  pid_t bus_pid_ = 0;
};

}  // namespace zd::platform::testing
