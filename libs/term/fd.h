// An owned file descriptor and the few system-call helpers the transports share.
#pragma once
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/bytes.h"

namespace zd::term {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The system's text for an errno value ("Broken pipe").
inline std::string sys_text(int err) { return std::strerror(err); }
inline std::string last_sys_text() { return sys_text(errno); }

// Reader threads carry their kind as their name (at most 15 characters), for ps and debuggers.
inline void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// Starts a detached thread running f(args...); the system's text when no thread can be made.
template <class F, class... A>
std::optional<std::string> start_detached(F&& f, A&&... args) {
  try {
    std::thread(std::forward<F>(f), std::forward<A>(args)...).detach();
    return std::nullopt;
  } catch (const std::system_error& e) {
    return e.code().message();
  }
}

// Writes all of `data` to a non-blocking descriptor. Whenever it is full, wait_room() decides:
// 0 to try again once it returns, or the errno value to give up with. Returns 0 or an errno value.
template <class WaitRoom>
int write_all(int fd, ByteView data, WaitRoom wait_room) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return errno;
    if (int err = wait_room(); err != 0) return err;
  }
  return 0;
}

}  // namespace zd::term
