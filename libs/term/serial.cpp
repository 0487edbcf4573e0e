#include "term/serial.h"

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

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
  try {
    std::thread(reader_main, s, std::move(on_data), std::move(on_exit)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(TermError::message(e.code().message()));
  }
  return std::shared_ptr<SerialConn>(new SerialConn(std::move(s)));
}

SerialConn::~SerialConn() { close(); }

TermResult<> SerialConn::write(ByteView data) {
  SerialShared& s = *shared_;
  std::lock_guard lock(s.port_mu);
  auto fail = [](int err) { return std::unexpected(TermError::message(sys_text(err))); };
  if (s.closed) return fail(EBADF);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(s.port.get(), data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return fail(errno);
    // Flow control may hold the line; closing the port ends the wait.
    Ready r = wait_port(s.port.get(), POLLOUT);
    if (s.closed) return fail(EBADF);
    if (r == Ready::HungUp) return fail(EIO);
  }
  return {};
}

void SerialConn::close() { shared_->closed = true; }

}  // namespace zd::term
