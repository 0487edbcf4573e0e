#include "ssh/sftp_session.h"

#include <algorithm>
#include <unordered_map>

#include "base/peer_words.h"
#include "ssh/banner.h"
#include "ssh/chain.h"
#include "ssh/sftp_wire.h"

namespace zd::ssh::detail {
namespace {

using Clock = Actor::Clock;

// Bytes of server data held on the I/O thread before the server is made to wait: room for the
// answers of a full pipeline of reads.
constexpr std::size_t SFTP_RX_BYTES = 4 * 1024 * 1024;
// A larger packet than this is no answer we ever asked for.
constexpr std::uint32_t SFTP_MAX_PACKET = 4 * 1024 * 1024;
// A VERSION answer names a few extensions; a longer first packet is text or bytes of something else.
constexpr std::uint32_t SFTP_MAX_VERSION = 256 * 1024;
// Sent bytes are dropped from the front of the output buffer once this many have gone.
constexpr std::size_t OUT_COMPACT_BYTES = 1024 * 1024;
// Text ahead of the first answer is judged once this much came, or once this long passed
// without the answer.
constexpr std::size_t NOISE_MAX_BYTES = 64 * 1024;
constexpr auto NOISE_GRACE = std::chrono::seconds{3};
constexpr const char* MALFORMED = "the server sent a malformed SFTP packet";

const std::pair<const char*, const char*> KNOWN_EXTENSIONS[] = {
    {"limits@openssh.com", "1"},  {"hardlink@openssh.com", "1"},    {"fsync@openssh.com", "1"},
    {"statvfs@openssh.com", "2"}, {"expand-path@openssh.com", "1"}, {"posix-rename@openssh.com", "1"},
};

// Shells answer a command they cannot find with 127 and one they cannot run with 126; a server
// starts its SFTP program through the account's login shell.
constexpr std::uint32_t SHELL_NOT_FOUND = 127;
constexpr std::uint32_t SHELL_CANNOT_RUN = 126;

// The last line of `text` that shows anything, fit to be quoted in a sentence.
std::string last_line(std::string_view text) {
  std::string line;
  std::size_t end = text.size();
  while (end > 0 && line.empty()) {
    std::size_t start = text.find_last_of("\r\n", end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    line = quotable_line(text.substr(start, end - start));
    end = start > 0 ? start - 1 : 0;
  }
  return line;
}

std::string what_it_said(std::string_view said) { return it_said(last_line(said)); }

// The first line of printed text that shows anything, fit to be quoted; empty when none does.
std::string first_line(std::string_view text) {
  while (!text.empty()) {
    std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
    std::string line = quotable_line(text.substr(0, end));
    if (!line.empty()) return line;
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return {};
}

// The wire does not tell which program the server ran on the SFTP channel: its SFTP server, a
// command it forces in that one's place, or the login shell stopped by a login file. Each sentence
// below that rests on the exit status alone names them all.
constexpr std::string_view FORCED = "a command it forces on this key or account (command= in authorized_keys, or ForceCommand)";

// Why the server ended the channel, from its exit status and its last words on standard error, or
// else the first line it printed on standard output.
std::string ended_why(const Channel& ch, std::string_view printed) {
  std::string said = what_it_said(ch.stderr_text());
  if (said.empty()) said = it_said(first_line(printed));
  auto status = ch.exit_status();
  if (status == SHELL_NOT_FOUND)
    return "the account's login shell stopped with status 127, as a shell does when it cannot find a program" + said +
           ": the server may have no SFTP server program, " + std::string(FORCED) +
           " may not be found, or a login file of the account may stop the shell with this status";
  if (status == SHELL_CANNOT_RUN)
    return "the account's login shell stopped with status 126, as a shell does when it cannot run a program" + said +
           ": the server's SFTP server program or " + std::string(FORCED) +
           " may not be executable, or a login file of the account may stop the shell with this status";
  if (status == 0u)
    return std::string(SFTP_CLOSED_BY_SERVER) + " with status 0 before SFTP began" + said + ": " + std::string(FORCED) +
           " may run in the SFTP server's place and have ended, a login file of the account may end the shell, or "
           "the server's SFTP program ended at once";
  if (status)
    return "the account's login shell, the server's SFTP program or a command the server runs in its place "
           "stopped with status " +
           std::to_string(*status) + said;
  return std::string(SFTP_CLOSED_BY_SERVER) + said;
}

// What came ahead of the SFTP server's first answer when it did not begin with one.
struct Noise {
  enum Kind { Undecided, Started, NotSftp } kind;
  std::string_view text;  // what the session printed as text before it
};

// Any packet we take has a length whose first byte is zero, so printed text ends at the first
// zero byte; the SFTP server started when a VERSION packet follows it.
Noise read_noise(std::string_view got) {
  std::size_t end = got.find('\0');
  std::string_view text = got.substr(0, end);
  bool printable = std::ranges::none_of(text, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != 0x1b && u != 0x07 && u != 0x08;
  });
  if (!printable) return {Noise::NotSftp, {}};
  if (end == std::string_view::npos || got.size() - end < 5) return {Noise::Undecided, text};
  auto byte = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(got[end + i])}; };
  std::uint32_t len = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  bool version = len >= 5 && len <= SFTP_MAX_VERSION && byte(4) == sftp::FXP_VERSION;
  return {version ? Noise::Started : Noise::NotSftp, text};
}

// What was printed, said in words when no line of it shows anything.
std::string printed_what(std::string_view text) {
  if (text.find('\x1b') != std::string_view::npos) return "terminal control sequences";
  if (text.find_first_not_of(" \t\r\n") != std::string_view::npos) return "characters that do not show";
  return "an empty line";
}

// Why SFTP failed when the session printed text where the SFTP server's first answer belongs. Text
// followed by the SFTP server's answer came from a login file or from a command the server forces
// that prints before it starts the SFTP server. Text and nothing of SFTP after it looks the same on
// the wire whether a forced command runs in the SFTP server's place (a menu, a refusal) or a login
// file printed and stopped before it. Each names both.
std::string noise_why(const Noise& n) {
  if (n.text.empty())
    return "the server sent bytes that are not text where SFTP should begin: a login file of the account prints "
           "them, or " +
           std::string(FORCED) + " runs ahead of the SFTP server or in its place";
  std::string line = first_line(n.text);
  if (n.kind == Noise::Started)
    return "the server printed " + (line.empty() ? printed_what(n.text) : quoted_words(line)) +
           " on standard output ahead of SFTP, which breaks SFTP: a login file of the account prints this (make it "
           "print only for interactive shells), or " +
           std::string(FORCED) + " prints it before it starts the SFTP server";
  return "the server answered with " + (line.empty() ? printed_what(n.text) : "text") + " instead of SFTP" +
         it_said(line) + ": " + std::string(FORCED) +
         " runs in the SFTP server's place, or a login file of the account prints this and stops before SFTP starts";
}

// Why the server's first SFTP answer did not come in time once it took the request, quoting the
// first line it wrote on standard error.
std::string silent_why(std::string_view stderr_text) {
  return std::string(SFTP_OPEN_TIMED_OUT) + it_said(first_line(stderr_text)) + ": no SFTP answer came; " +
         std::string(FORCED) +
         " may run in the SFTP server's place and wait for input, a login file of the account may wait or start "
         "another shell (such as exec zsh) before SFTP starts, or the server may be too busy";
}

// Dropbear (2022.83 to 2024.85) ends the whole connection when a channel opens while it handles
// the exit of an earlier channel's program; its close of this one comes after that, so a failed
// channel is told ended once that came and nothing opened afterwards meets that moment.
rt::Task<void> close_and_settle(Actor& a, Channel& ch) {
  ch.close();
  std::function<bool()> closed = [&] { return ch.remote_closed() || !ch.session().alive(); };
  co_await a.until(std::move(closed), Clock::now() + STATUS_AFTER_EOF);
}

// Fails every waiting request however the pump ends, including when the I/O thread drops it.
struct PumpEnd {
  std::shared_ptr<SftpLink> link;
  std::unordered_map<std::uint32_t, std::shared_ptr<SftpSlot>> pending;
  std::string why = SFTP_CLOSED;
  // Counted out before the waiter can resume, so that it never sees its own request in flight.
  void answer(const std::shared_ptr<SftpSlot>& slot, SftpAnswer a) {
    --link->outstanding;
    slot->set(std::move(a));
  }
  ~PumpEnd() {
    link->end(why);
    link->version->set(std::unexpected(why));
    for (auto& [id, slot] : pending) answer(slot, std::unexpected(why));
    for (auto& s : link->take_submitted())
      if (s.slot) answer(s.slot, std::unexpected(why));
    link->gone->fire();
  }
};

rt::Task<void> sftp_pump(Actor& a, std::unique_ptr<Channel> ch, std::shared_ptr<SftpLink> link) {
  PumpEnd end{link, {}};
  ssh_channel c = ch->get();
  Bytes out;
  std::size_t out_off = 0;
  Bytes in;
  std::size_t in_off = 0;
  auto last_heard = Clock::now();
  // Set when the channel began with text instead of SFTP.
  std::optional<Clock::time_point> noise_since;
  for (;;) {
    if (link->close_requested()) {
      end.why = SFTP_CLOSED;
      break;
    }
    for (auto& s : link->take_submitted()) {
      if (s.slot) {
        if (end.pending.empty()) last_heard = Clock::now();
        end.pending.insert_or_assign(s.id, std::move(s.slot));
      }
      out.insert(out.end(), s.packet.begin(), s.packet.end());
    }
    while (out_off < out.size() && !ch->ended()) {
      std::uint32_t win = ssh_channel_window_size(c);
      if (win == 0) break;
      auto len = static_cast<std::uint32_t>(std::min<std::size_t>(win, out.size() - out_off));
      int n = ssh_channel_write(c, out.data() + out_off, len);
      if (n <= 0) break;
      out_off += static_cast<std::size_t>(n);
    }
    if (out_off == out.size()) {
      out.clear();
      out_off = 0;
    } else if (out_off >= OUT_COMPACT_BYTES) {
      out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_off));
      out_off = 0;
    }

    bool heard = false;
    for (;;) {
      ch->refill();
      if (!ch->has_rx()) break;
      Bytes chunk = ch->take_rx();
      heard = true;
      if (in_off == in.size()) {
        in = std::move(chunk);
        in_off = 0;
      } else {
        in.insert(in.end(), chunk.begin(), chunk.end());
      }
    }
    if (heard) last_heard = Clock::now();
    bool broken = false;
    while (in.size() - in_off >= 4) {
      const std::uint8_t* p = in.data() + in_off;
      std::uint32_t len =
          (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
      bool started = link->version->done->fired();
      // Before the first answer anything but a VERSION packet is something else printed.
      bool sane = started ? len != 0 && len <= SFTP_MAX_PACKET
                          : len >= 5 && len <= SFTP_MAX_VERSION &&
                                (in.size() - in_off < 5 || p[4] == sftp::FXP_VERSION);
      if (!sane) {
        if (started)
          broken = true;
        else if (!noise_since)
          noise_since = Clock::now();
        break;
      }
      if (in.size() - in_off - 4 < len) break;
      Bytes body(p + 4, p + 4 + len);
      in_off += 4 + len;
      if (body[0] == sftp::FXP_VERSION) {
        link->version->set(std::move(body));
        noise_since.reset();  // the start of it came alone
        continue;
      }
      sftp::Reader r(body);
      r.u8();
      auto id = r.u32();
      if (!id) {
        broken = true;
        break;
      }
      // An answer to nothing we wait for (one that came after its request timed out) is dropped.
      auto it = end.pending.find(*id);
      if (it == end.pending.end()) continue;
      end.answer(it->second, std::move(body));
      end.pending.erase(it);
    }
    if (in_off == in.size()) {
      in.clear();
      in_off = 0;
    }
    // The server's first answer comes in one piece: a start of one that stays alone (a few bytes
    // of text, or a zero byte) is judged as text after the same moment.
    if (!broken && !noise_since && in_off < in.size() && !link->version->done->fired()) noise_since = Clock::now();
    if (broken) {
      end.why = MALFORMED;
      break;
    }
    // A login file may print ahead of the SFTP server, which then may or may not start: its answer
    // is waited for a moment, and only the text is quoted, never the packet.
    std::optional<Noise> noise;
    if (noise_since) noise = read_noise(as_chars(in).substr(in_off));
    bool judged = noise && (noise->kind != Noise::Undecided || in.size() - in_off >= NOISE_MAX_BYTES ||
                            Clock::now() >= *noise_since + NOISE_GRACE);
    if (judged || ch->ended() || ch->remote_eof()) {
      if (!(noise && noise->kind == Noise::Started) && (ch->ended() || ch->remote_eof())) {
        // The exit status and the last words come around the end of file.
        std::function<bool()> settled = [&] { return ch->ended() || ch->exit_reported(); };
        if (!settled()) co_await a.until(std::move(settled), Clock::now() + STATUS_AFTER_EOF);
      }
      // A shell that failed says more than the text it printed first.
      if (noise && (noise->kind == Noise::Started || ch->exit_status().value_or(0) == 0)) {
        end.why = noise_why(*noise);
      } else {
        end.why = ended_why(*ch, noise ? noise->text : std::string_view());
      }
      break;
    }
    if (!end.pending.empty() && Clock::now() >= last_heard + SFTP_REQUEST_TIMEOUT) {
      for (auto& [id, slot] : end.pending) end.answer(slot, std::unexpected(std::string(SFTP_NO_ANSWER)));
      end.pending.clear();
    }

    bool writing = out_off < out.size();
    std::optional<Clock::time_point> deadline;
    if (!end.pending.empty()) deadline = last_heard + SFTP_REQUEST_TIMEOUT;
    if (noise_since) deadline = std::min(deadline.value_or(Clock::time_point::max()), *noise_since + NOISE_GRACE);
    std::function<bool()> ready = [&] {
      return link->has_work() || ch->has_rx() || ch->ended() || ch->remote_eof() ||
             (writing && ssh_channel_window_size(c) > 0);
    };
    co_await a.until(std::move(ready), deadline);
  }
  if (!link->version->done->fired()) link->stderr_before_start = ch->stderr_text();
  co_await close_and_settle(a, *ch);
}

Session* target(Actor& a) {
  if (!a.chain || a.chain->hops.empty() || !a.chain->target().alive()) return nullptr;
  return &a.chain->target();
}

}  // namespace

void SftpSlot::set(SftpAnswer a) {
  {
    std::lock_guard l(m);
    if (answer) return;
    answer.emplace(std::move(a));
  }
  done->fire();
}

SftpAnswer SftpSlot::take() {
  std::lock_guard l(m);
  SftpAnswer a = std::move(*answer);
  return a;
}

rt::Task<SftpAnswer> await_answer(std::shared_ptr<SftpSlot> slot) {
  co_await Signal::wait(slot->done);
  co_return slot->take();
}

std::shared_ptr<SftpSlot> SftpLink::submit(Bytes packet, std::uint32_t id) {
  auto slot = std::make_shared<SftpSlot>();
  bool wake = false;
  {
    std::lock_guard l(m_);
    if (ended_ || close_) {
      std::string why = ended_ ? end_text_ : std::string(SFTP_CLOSED);
      slot->answer.emplace(std::unexpected(why));
      slot->done->fire();
      return slot;
    }
    wake = submitted_.empty();
    submitted_.push_back({std::move(packet), id, slot});
    ++outstanding;
  }
  if (wake)
    if (auto a = actor_.lock()) a->wake();
  return slot;
}

void SftpLink::send_init(Bytes packet) {
  {
    std::lock_guard l(m_);
    submitted_.push_back({std::move(packet), 0, nullptr});
  }
  if (auto a = actor_.lock()) a->wake();
}

void SftpLink::close() {
  {
    std::lock_guard l(m_);
    if (ended_ || close_) return;
    close_ = true;
  }
  if (auto a = actor_.lock()) a->wake();
}

bool SftpLink::ended() const {
  std::lock_guard l(m_);
  return ended_ || close_;
}

bool SftpLink::has_work() const {
  std::lock_guard l(m_);
  return !submitted_.empty() || close_;
}

bool SftpLink::close_requested() const {
  std::lock_guard l(m_);
  return close_;
}

std::vector<SftpLink::Submitted> SftpLink::take_submitted() {
  std::lock_guard l(m_);
  return std::exchange(submitted_, {});
}

void SftpLink::end(std::string why) {
  std::lock_guard l(m_);
  if (ended_) return;
  ended_ = true;
  end_text_ = std::move(why);
}

// The SFTP handshake on a running pump: INIT, VERSION, and the server's limits where it has them.
static rt::Task<std::expected<std::shared_ptr<SftpLink>, SshError>> start_sftp(Actor& a, std::shared_ptr<SftpLink> link,
                                                                       Clock::time_point deadline) {
  using R = std::expected<std::shared_ptr<SftpLink>, SshError>;
  auto wait = [&](std::shared_ptr<SftpSlot> slot) -> rt::Task<std::optional<SftpAnswer>> {
    std::function<bool()> done = [&slot] { return slot->done->fired(); };
    if (!co_await a.until(std::move(done), deadline)) co_return std::nullopt;
    co_return slot->take();
  };
  // INIT has no id; its answer is VERSION, which the pump hands to `version`.
  link->send_init(sftp::Writer(sftp::FXP_INIT).u32(sftp::PROTOCOL_VERSION).finish());
  auto version = co_await wait(link->version);
  if (!version) {
    R r = std::unexpected(ch(SFTP_OPEN_TIMED_OUT));
    co_return r;
  }
  if (!*version) {
    R r = std::unexpected(ch(version->error()));
    co_return r;
  }
  sftp::Reader vr(**version);
  vr.u8();
  auto v = vr.u32();
  if (!v || *v < sftp::PROTOCOL_VERSION) {
    R r = std::unexpected(ch("the server does not speak SFTP version 3"));
    co_return r;
  }
  while (!vr.at_end()) {
    auto name = vr.str();
    auto data = vr.str();
    if (!name || !data) break;
    for (auto& [known, ver] : KNOWN_EXTENSIONS)
      if (*name == known && *data == ver) link->extensions.emplace_back(*name, *data);
  }
  bool limits =
      std::ranges::any_of(link->extensions, [](auto& e) { return e.first == "limits@openssh.com"; });
  if (limits) {
    std::uint32_t id = link->next_id();
    auto slot = link->submit(sftp::Writer(sftp::FXP_EXTENDED).u32(id).str("limits@openssh.com").finish(), id);
    auto answer = co_await wait(slot);
    if (!answer) {
      R r = std::unexpected(ch(SFTP_OPEN_TIMED_OUT));
      co_return r;
    }
    if (*answer && !(*answer)->empty() && (**answer)[0] == sftp::FXP_EXTENDED_REPLY) {
      sftp::Reader lr(**answer);
      lr.u8();
      lr.u32();
      auto max_packet = lr.u64(), max_read = lr.u64(), max_write = lr.u64();
      if (max_packet && max_read && *max_read > 0)
        link->read_chunk = static_cast<std::size_t>(std::min<std::uint64_t>(*max_read, SFTP_MAX_CHUNK));
      if (max_write && *max_write > 0)
        link->write_chunk = static_cast<std::size_t>(std::min<std::uint64_t>(*max_write, SFTP_MAX_CHUNK));
    }
  }
  R r = std::move(link);
  co_return r;
}

rt::Task<std::expected<std::shared_ptr<SftpLink>, SshError>> open_sftp(Actor& a, Clock::time_point deadline) {
  using R = std::expected<std::shared_ptr<SftpLink>, SshError>;
  Session* s = target(a);
  if (!s) {
    R r = std::unexpected(ch("the connection is closed"));
    co_return r;
  }
  auto channel = std::make_unique<Channel>(*s, SFTP_RX_BYTES);
  Channel& chan = *channel;

  // Repeats a libssh step until it settles, the open channel ends, or the deadline passes (none).
  // A channel counts as closed until it is open, so the first step watches only the step.
  auto settle = [&](std::function<int()> step, bool opened) -> rt::Task<std::optional<int>> {
    int rc = step();
    std::function<bool()> done = [&] {
      return (rc = step()) != SSH_AGAIN || (opened && (chan.ended() || chan.remote_eof()));
    };
    if (rc == SSH_AGAIN && !co_await a.until(std::move(done), deadline)) co_return std::nullopt;
    co_return rc;
  };
  auto rc = co_await settle(chan.step(ssh_channel_open_session), false);
  if (!rc) {
    R r = std::unexpected(ch(SFTP_OPEN_TIMED_OUT));
    co_return r;
  }
  if (*rc != SSH_OK) {
    // Closed with its confirmation or just after it: said alike, whichever came first here.
    R r = std::unexpected(s->alive() && chan.remote_closed()
                              ? ch(std::string(SFTP_CLOSED_BY_SERVER) + what_it_said(chan.stderr_text()))
                              : s->session_refused(chan, SFTP_BESIDE));
    co_return r;
  }
  chan.set_use(Channel::Use::Session);
  auto subsystem = [](ssh_channel c) { return ssh_channel_request_subsystem(c, "sftp"); };
  rc = co_await settle(chan.step(subsystem), true);
  if (!rc || *rc != SSH_OK) {
    R r = std::unexpected(!rc ? ch(SFTP_OPEN_TIMED_OUT)
                          : s->alive() && !chan.ended() && !chan.remote_eof()
                              ? SshError::no_sftp(SFTP_REFUSED)
                              : ch(s->alive() ? std::string(SFTP_CLOSED_BY_SERVER) + what_it_said(chan.stderr_text())
                                              : quotable_line(s->error_text())));
    co_await close_and_settle(a, chan);
    co_return r;
  }

  auto link = std::make_shared<SftpLink>(a.weak_from_this());
  a.spawn(sftp_pump(a, std::move(channel), link), "sftp session");
  // From here the pump owns the channel; a failure closes it through the link, and the answer
  // waits for the pump's end so that nothing opens while the server ends the channel.
  R r = co_await start_sftp(a, link, deadline);
  if (!r) {
    const bool silent = !link->version->done->fired();
    link->close();
    std::function<bool()> gone = [&link] { return link->gone->fired(); };
    co_await a.until(std::move(gone), Clock::now() + 2 * STATUS_AFTER_EOF);
    if (silent && r.error().detail() == SFTP_OPEN_TIMED_OUT)
      r = std::unexpected(ch(silent_why(link->stderr_before_start)));
  }
  co_return r;
}

}  // namespace zd::ssh::detail
