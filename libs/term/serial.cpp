#include "term/serial.h"

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "term/fd.h"
#include "term/serial_line.h"

namespace zd::term {

namespace {

// Reads wait at most this long, so a closed flag is noticed within one wait.
constexpr auto READ_TIMEOUT = std::chrono::milliseconds{100};
constexpr std::size_t READ_CHUNK_BYTES = 4'096;

}  // namespace

namespace detail {

struct SerialShared {
  Fd port;  // non-blocking; the reader uses it without a lock, writers under port_mu
  std::atomic<bool> closed{false};
  std::mutex port_mu;
};

}  // namespace detail

namespace {

using detail::SerialShared;

enum class Ready { Yes, TimedOut, HungUp };

Ready wait_port(int fd, short events) {
  pollfd p{fd, events, 0};
  int r = ::poll(&p, 1, static_cast<int>(READ_TIMEOUT.count()));
  if (r < 0) return errno == EINTR ? Ready::TimedOut : Ready::HungUp;
  if (r == 0) return Ready::TimedOut;
  if (p.revents & events) return Ready::Yes;
  return Ready::HungUp;  // POLLHUP, POLLERR or POLLNVAL without data
}

void reader_main(std::shared_ptr<SerialShared> s, OnData on_data, OnExit on_exit) {
  name_this_thread("serial reader");
  std::vector<std::uint8_t> buf(READ_CHUNK_BYTES);
  while (!s->closed) {
    Ready r = wait_port(s->port.get(), POLLIN);
    if (r == Ready::TimedOut) continue;
    if (r == Ready::HungUp) break;
    ssize_t n = ::read(s->port.get(), buf.data(), buf.size());
    if (n > 0) {
      on_data(Bytes(buf.begin(), buf.begin() + n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // A read of 0 after poll said "readable" is a hung-up line (the adapter is gone); reading on
    // would spin. Any other error ends the stream too.
    break;
  }
  on_exit();
}

}  // namespace

TermResult<std::shared_ptr<SerialConn>> SerialConn::open(const std::string& path,
                                                         const SerialSettings& settings, OnData on_data,
                                                         OnExit on_exit) {
  auto line = settings.validate();
  if (!line) return std::unexpected(line.error());
  auto s = std::make_shared<SerialShared>();
  // Non-blocking, so opening does not wait for carrier detect.
  s->port = Fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!s->port) return std::unexpected(TermError::message("could not open " + path + ": " + last_sys_text()));
  if (int err = serial::apply_line_settings(s->port.get(), *line); err != 0)
    return std::unexpected(TermError::message("could not open " + path + ": " + sys_text(err)));
  if (auto err = start_detached(reader_main, s, std::move(on_data), std::move(on_exit)))
    return std::unexpected(TermError::message(*err));
  return std::shared_ptr<SerialConn>(new SerialConn(std::move(s)));
}

SerialConn::~SerialConn() { close(); }

TermResult<> SerialConn::write(ByteView data) {
  SerialShared& s = *shared_;
  std::lock_guard lock(s.port_mu);
  if (s.closed) return std::unexpected(TermError::message(sys_text(EBADF)));
  // Flow control may hold the line; closing the port ends the wait.
  int err = write_all(s.port.get(), data, [&s] {
    Ready r = wait_port(s.port.get(), POLLOUT);
    if (s.closed) return EBADF;
    return r == Ready::HungUp ? EIO : 0;
  });
  if (err != 0) return std::unexpected(TermError::message(sys_text(err)));
  return {};
}

void SerialConn::close() { shared_->closed = true; }

}  // namespace zd::term
