#include "ssh/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/check.h"
#include "base/peer_words.h"
#include "base/unicode.h"
#include "ssh/banner.h"

namespace zd::ssh::detail {

Session::Session(Actor& a) : actor_(a), s_(ssh_new()) {
  ZD_CHECK(s_ != nullptr);
  ssh_set_counters(s_, &counter_, &raw_counter_);
}

Session::~Session() {
  if (alive()) end();
  orphan_channels();
  if (in_event_) ssh_event_remove_session(actor_.event(), s_);
  ssh_free(s_);
}

void Session::join_event() {
  if (in_event_) return;
  in_event_ = ssh_event_add_session(actor_.event(), s_) == SSH_OK;
}

bool Session::alive() const {
  return ssh_is_connected(s_) && (ssh_get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

void Session::end() {
  // ssh_disconnect frees the session's channels itself.
  orphan_channels();
  if (in_event_) {
    ssh_event_remove_session(actor_.event(), s_);
    in_event_ = false;
  }
  // libssh 0.10 leaves a descriptor given through SSH_OPTIONS_FD open after ssh_disconnect (ssh_free
  // alone would close it). Close it here when it is still the same socket, so that a library that
  // does close it never makes us close a number someone else has taken since.
  int fd = ssh_get_fd(s_);
  struct stat before {};
  bool known = fd >= 0 && ::fstat(fd, &before) == 0;
  ssh_disconnect(s_);
  struct stat after {};
  if (known && ::fstat(fd, &after) == 0 && after.st_dev == before.st_dev && after.st_ino == before.st_ino)
    ::close(fd);
}

std::string Session::error_text() const {
  // libssh's text carries the server's own words at times (a channel's refusal, a disconnect's
  // reason): shown in our sentences, they may not move, hide or run over them.
  constexpr std::size_t MAX_CHARS = 300;
  const char* e = ssh_get_error(s_);
  std::string text(unicode::trim(shown_words(e ? e : "", MAX_CHARS, Controls::AsSpace)));
  return text.empty() ? "connection lost" : text;
}

SshError Session::session_refused(const Channel& refused, std::string_view so) const {
  // Confirmed, then closed by the server before anything was asked of it (Dropbear does so at
  // times just after another session's program ended): libssh has no words for it.
  if (alive() && refused.remote_closed()) return ch(CLOSED_AT_ONCE);
  std::string text = error_text();
  // libssh's text carries the server's own words, so it is quoted as any other.
  if (!alive()) return ch(quotable_line(text));
  // The server's own words in libssh's "Channel opening failure: channel N error (code) words".
  std::string_view said = text;
  if (std::size_t at = said.find(") "); said.starts_with("Channel opening failure") && at != std::string_view::npos)
    said.remove_prefix(at + 2);
  std::string words = quotable_line(said);
  std::size_t beside = 0;
  bool terminal = false;
  for (const Channel* c : channels_) {
    if (c == &refused || c->use() == Channel::Use::Other || !c->is_open()) continue;
    ++beside;
    terminal = terminal || c->use() == Channel::Use::Terminal;
  }
  if (beside == 0) return ch(quotable_line(text));
  // A server with a higher limit (OpenSSH's MaxSessions) refuses the same way once it is reached:
  // only a refusal beside the terminal alone, or the server's own words, show a limit of one.
  std::string lower = words;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool says_one = lower.find("only one") != std::string::npos && lower.find("session") != std::string::npos;
  // Two sessions open at once once, and the server shows it takes more than one, whatever is
  // open now: OpenSSH keeps the place of a session closed here until its program ends.
  if (terminal && ((beside == 1 && most_open_ < 2) || says_one)) return SshError::one_session(so, words);
  return SshError::session_refused(beside, so, words, left_running_);
}

void Session::detach(Channel* c) { std::erase(channels_, c); }

void Session::note_opened() {
  auto open = static_cast<std::size_t>(std::ranges::count_if(
      channels_, [](const Channel* c) { return c->use() != Channel::Use::Other && c->is_open(); }));
  most_open_ = std::max(most_open_, open);
}

void Session::orphan_channels() {
  auto cs = std::exchange(channels_, {});
  for (auto* c : cs) c->orphan();
}

Channel::Channel(Session& s, std::size_t rx_limit, StdErr err)
    : session_(s), ch_(ssh_channel_new(s.get())), rx_limit_(rx_limit), err_mode_(err) {
  ZD_CHECK(ch_ != nullptr);
  ssh_callbacks_init(&cb_);
  cb_.userdata = this;
  cb_.channel_data_function = &Channel::on_data;
  cb_.channel_eof_function = &Channel::on_eof;
  cb_.channel_close_function = &Channel::on_close;
  cb_.channel_exit_status_function = &Channel::on_exit_status;
  cb_.channel_exit_signal_function = &Channel::on_exit_signal;
  ssh_set_channel_callbacks(ch_, &cb_);
  session_.attach(this);
}

Channel::~Channel() {
  if (!ch_) return;
  if (use_ != Use::Other && !closed_ && !exit_reported() && session_.alive()) session_.note_left_running();
  ssh_remove_channel_callbacks(ch_, &cb_);
  ssh_channel_free(ch_);
  session_.detach(this);
}

void Channel::set_use(Use u) {
  use_ = u;
  if (u != Use::Other) session_.note_opened();
}

void Channel::orphan() {
  ch_ = nullptr;
  closed_ = true;
}

bool Channel::ended() const { return closed_ || !ch_ || !session_.alive() || ssh_channel_is_closed(ch_); }

bool Channel::is_open() const { return ch_ && !closed_ && session_.alive() && ssh_channel_is_open(ch_); }

void Channel::close() {
  if (ch_ && ssh_channel_is_open(ch_)) ssh_channel_close(ch_);
}

Bytes Channel::take_rx() {
  if (rx_.empty()) return {};
  Bytes b = std::move(rx_.front());
  rx_.pop_front();
  rx_err_.pop_front();
  rx_bytes_ -= b.size();
  return b;
}

void Channel::append(const std::uint8_t* p, std::size_t n, bool is_stderr) {
  rx_.emplace_back(p, p + n);
  rx_err_.push_back(is_stderr);
  rx_bytes_ += n;
}

int Channel::on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* self) {
  auto* c = static_cast<Channel*>(self);
  if (is_stderr && c->err_mode_ == StdErr::Apart) {
    // Only the tail says why something ended; the rest is read and let go, so it never holds
    // the window shut.
    c->stderr_.append(static_cast<const char*>(data), len);
    if (c->stderr_.size() > STDERR_KEPT_BYTES) c->stderr_.erase(0, c->stderr_.size() - STDERR_KEPT_BYTES);
    return static_cast<int>(len);
  }
  // While libssh holds data back, newer data must queue behind it there, so order is kept.
  if (c->stalled_) return 0;
  std::size_t room = c->rx_limit_ > c->rx_bytes_ ? c->rx_limit_ - c->rx_bytes_ : 0;
  std::size_t take = std::min<std::size_t>(len, room);
  if (take < len) c->stalled_ = true;
  if (take) c->append(static_cast<const std::uint8_t*>(data), take, is_stderr != 0);
  return static_cast<int>(take);
}

void Channel::refill() {
  if (!stalled_ || !ch_) return;
  constexpr std::size_t PULL_BYTES = 65536;
  std::vector<std::uint8_t> buf(PULL_BYTES);
  while (rx_bytes_ < rx_limit_) {
    bool got = false;
    for (int is_stderr : {0, 1}) {
      if (is_stderr && err_mode_ == StdErr::Apart) continue;
      std::size_t want = std::min(PULL_BYTES, rx_limit_ - rx_bytes_);
      int n = ssh_channel_read_nonblocking(ch_, buf.data(), static_cast<std::uint32_t>(want), is_stderr);
      if (n > 0) {
        append(buf.data(), static_cast<std::size_t>(n), is_stderr != 0);
        got = true;
      }
    }
    if (!got) {
      stalled_ = false;
      return;
    }
  }
}

void Channel::on_eof(ssh_session, ssh_channel, void* self) { static_cast<Channel*>(self)->eof_ = true; }
void Channel::on_close(ssh_session, ssh_channel, void* self) { static_cast<Channel*>(self)->closed_ = true; }
void Channel::on_exit_status(ssh_session, ssh_channel, int status, void* self) {
  static_cast<Channel*>(self)->exit_status_ = static_cast<std::uint32_t>(status);
}
void Channel::on_exit_signal(ssh_session, ssh_channel, const char*, int, const char*, const char*,
                             void* self) {
  static_cast<Channel*>(self)->exit_signal_ = true;
}

FdWatch::FdWatch(Actor& a, int fd, short events) : actor_(a), fd_(fd) { watch(events); }

FdWatch::~FdWatch() { watch(0); }

void FdWatch::watch(short events) {
  if (events == events_) return;
  if (events_) ssh_event_remove_fd(actor_.event(), fd_);
  events_ = events;
  if (events_) ZD_CHECK(ssh_event_add_fd(actor_.event(), fd_, events_, &FdWatch::on_ready, this) == SSH_OK);
}

int FdWatch::on_ready(socket_t, int revents, void* self) {
  static_cast<FdWatch*>(self)->revents |= static_cast<short>(revents);
  return 0;
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zd::ssh::detail

namespace zd::ssh::detail {
rt::Task<int> drive(Actor& a, std::function<int()> step, int again) {
  int rc = step();
  std::function<bool()> done = [&] { return (rc = step()) != again; };
  if (rc == again) co_await a.until(std::move(done));
  co_return rc;
}
}  // namespace zd::ssh::detail
