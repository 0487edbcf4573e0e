// libssh handles as the I/O thread holds them: a session with its byte counters, a channel whose
// incoming data is kept in arrival order under a bound (past it the server's window closes), and
// a watch on a plain descriptor in the thread's poll set. Actor thread only.
#pragma once
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "ssh/actor.h"
#include "ssh/error.h"

namespace zd::ssh::detail {

constexpr const char* CLOSED_AT_ONCE = "the server closed the channel as soon as it was open, before anything ran in it";

class Channel;

class Session {
 public:
  explicit Session(Actor& a);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ssh_session get() const { return s_; }
  Actor& actor() const { return actor_; }
  // Puts the session's socket into the thread's poll set; call after the first ssh_connect step.
  void join_event();
  // Connected, and neither side has ended it.
  bool alive() const;
  // Sends SSH_MSG_DISCONNECT and closes the socket; the session's channels are released first.
  void end();
  std::string error_text() const;
  // Why the session channel `refused` did not open, `so` being what cannot happen beside the
  // terminal. One session per connection is said only where the server shows it: its own words
  // say so, or nothing but a terminal was open beside it; else the refusal is quoted.
  SshError session_refused(const Channel& refused, std::string_view so) const;
  // Bytes read from the socket so far: anything the server sends moves it.
  std::uint64_t bytes_in() const { return counter_.in_bytes; }
  // Packets libssh has handed to the socket so far.
  std::uint64_t packets_out() const { return raw_counter_.out_packets; }

  void attach(Channel* c) { channels_.push_back(c); }
  std::size_t channel_count() const { return channels_.size(); }
  void detach(Channel* c);
  // A session channel opened: counts how many this connection has had open at once.
  void note_opened();
  // A session channel let go here before the server said its program ended: the server may hold
  // its place until the program ends on its own.
  void note_left_running() { left_running_ = true; }

 private:
  void orphan_channels();
  Actor& actor_;
  ssh_session s_;
  ssh_counter_struct counter_{};
  ssh_counter_struct raw_counter_{};
  bool in_event_ = false;
  std::vector<Channel*> channels_;
  std::size_t most_open_ = 0;
  bool left_running_ = false;
};

// Servers send the exit status around their end of file; this long after it, the stream counts as
// ended without one.
constexpr auto STATUS_AFTER_EOF = std::chrono::seconds{1};

// Standard error a channel keeps apart: its last this many bytes.
constexpr std::size_t STDERR_KEPT_BYTES = 4096;

// What a channel does with the server's standard error (extended data).
enum class StdErr {
  // Kept out of the data and its tail held for `stderr_text` (a subsystem's or a tunnel's bytes).
  Apart,
  // Joined to the data in arrival order, as a terminal shows it.
  Merged,
};

class Channel {
 public:
  // `rx_limit`: bytes held here before the channel stops taking data from the session.
  Channel(Session& s, std::size_t rx_limit, StdErr err = StdErr::Apart);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  ssh_channel get() const { return ch_; }
  // A libssh step on this channel for `drive` and the like: once the session has released the
  // channel (it ended while the step was being retried) the step fails instead of touching it, and
  // once the server has closed it too (libssh leaves a request pending on a closed channel forever).
  std::function<int()> step(std::function<int(ssh_channel)> f) {
    return [this, f = std::move(f)] { return ch_ && !closed_ ? f(ch_) : SSH_ERROR; };
  }
  Session& session() const { return session_; }

  bool has_rx() const { return !rx_.empty(); }
  // With StdErr::Merged: whether the chunk `take_rx` gives next came as standard error.
  bool next_is_stderr() const { return !rx_err_.empty() && rx_err_.front(); }
  std::size_t rx_bytes() const { return rx_bytes_; }
  // The oldest received chunk (with StdErr::Merged, standard output and error in arrival order).
  Bytes take_rx();
  // With StdErr::Apart: the last bytes of standard error the server sent.
  const std::string& stderr_text() const { return stderr_; }
  // Once the held data has drained, takes in what libssh kept back while this buffer was full.
  void refill();

  bool remote_eof() const { return eof_; }
  bool remote_closed() const { return closed_; }
  // Closed by the server, session gone, or released.
  bool ended() const;
  std::optional<std::uint32_t> exit_status() const { return exit_status_; }
  bool exit_reported() const { return exit_status_.has_value() || exit_signal_; }

  // Sends a channel close; the handle stays until this object goes.
  void close();
  // The session released the libssh channel.
  void orphan();

  // What an open channel serves, for the reading of a refusal beside it.
  enum class Use { Other, Session, Terminal };
  // Called once the channel is open.
  void set_use(Use u);
  Use use() const { return use_; }
  // Opened by the server and not yet closed by either side.
  bool is_open() const;

 private:
  static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* self);
  static void on_eof(ssh_session, ssh_channel, void* self);
  static void on_close(ssh_session, ssh_channel, void* self);
  static void on_exit_status(ssh_session, ssh_channel, int status, void* self);
  static void on_exit_signal(ssh_session, ssh_channel, const char*, int, const char*, const char*,
                             void* self);
  void append(const std::uint8_t* p, std::size_t n, bool is_stderr);

  Session& session_;
  ssh_channel ch_;
  ssh_channel_callbacks_struct cb_{};
  std::deque<Bytes> rx_;
  std::deque<bool> rx_err_;  // beside rx_: the chunk came as standard error
  std::size_t rx_bytes_ = 0;
  std::size_t rx_limit_;
  StdErr err_mode_;
  std::string stderr_;
  bool stalled_ = false;
  bool eof_ = false;
  bool closed_ = false;
  bool exit_signal_ = false;
  std::optional<std::uint32_t> exit_status_;
  Use use_ = Use::Other;
};

// A plain descriptor in the thread's poll set; readiness accumulates in `revents` until cleared.
class FdWatch {
 public:
  FdWatch(Actor& a, int fd, short events);
  ~FdWatch();
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;
  // Changes what is watched; 0 takes the descriptor out of the poll set.
  void watch(short events);
  short revents = 0;

 private:
  static int on_ready(socket_t fd, int revents, void* self);
  Actor& actor_;
  int fd_;
  short events_ = 0;
};

// Closes a descriptor on release.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace zd::ssh::detail

namespace zd::ssh::detail {
// Repeats a non-blocking libssh step, waiting for the loop between tries, until it returns
// something other than `again` (SSH_AGAIN or SSH_AUTH_AGAIN).
rt::Task<int> drive(Actor& a, std::function<int()> step, int again);
}  // namespace zd::ssh::detail
