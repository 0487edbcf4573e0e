// Which of the two processes of one data folder hosts: the one holding an advisory lock on
// "remote-host.lock". The window app asks the background host to let go by writing its pid into
// "remote-host.handoff".
#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <system_error>

namespace zd::hostlock {

// The id in a pid file when it names a live process other than this one (signed decimal,
// surrounding white space allowed); none for anything else.
std::optional<pid_t> live_other_pid(const std::filesystem::path& file);

class HostLock {
 public:
  explicit HostLock(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~HostLock();
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;

  // True when this process holds the lock afterwards.
  bool try_take();
  bool held() const;
  // Closes the descriptor, which drops the lock.
  void release();
  // Replaces the hand-over file's content with this process's id.
  std::error_code request_handoff() const;
  // True when another live process asks for the lock.
  bool handoff_requested() const;
  void clear_handoff() const;

 private:
  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  int fd_ = -1;
};

}  // namespace zd::hostlock
