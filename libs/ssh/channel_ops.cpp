#include "ssh/channel_ops.h"

#include "base/unicode.h"
#include "ssh/chain.h"

namespace zd::ssh::detail {
namespace {

using Clock = Actor::Clock;

// Bytes of shell output held on this thread before the server is made to wait.
constexpr std::size_t SHELL_RX_BYTES = 256 * 1024;
constexpr std::size_t EXEC_RX_BYTES = 256 * 1024;
constexpr const char* TERMINAL_TYPE = "xterm-256color";
constexpr const char* TIMED_OUT = EXEC_TIMED_OUT;
constexpr const char* CLOSED = "the connection is closed";

// Like drive, bounded by a deadline; none when it passed first.
rt::Task<std::optional<int>> drive_until(Actor& a, std::function<int()> step, int again,
                                         Clock::time_point deadline) {
  int rc = step();
  std::function<bool()> done = [&] { return (rc = step()) != again; };
  if (rc == again && !co_await a.until(std::move(done), deadline)) co_return std::nullopt;
  co_return rc;
}

Session* target(Actor& a) {
  if (!a.chain || a.chain->hops.empty() || !a.chain->target().alive()) return nullptr;
  return &a.chain->target();
}

// Sends the end of the stream however the pump stops.
struct ExitOnEnd {
  Sender<ShellEvent>& events;
  Channel& channel;
  ~ExitOnEnd() { events.send_last(ShellEvent{ShellEvent::Exit{channel.exit_status()}}); }
};

rt::Task<void> shell_pump(Actor& a, std::unique_ptr<Channel> ch, Receiver<ShellCmd> cmds,
                          Sender<ShellEvent> events) {
  ExitOnEnd guard{events, *ch};
  Bytes input;  // the command being written
  std::size_t in_off = 0;
  std::optional<Bytes> out;  // output the event queue had no room for yet
  std::optional<Clock::time_point> eof_at;
  for (;;) {
    bool stop = false;
    while (!stop && in_off == input.size()) {
      std::optional<ShellCmd> cmd;
      auto st = cmds.try_recv(cmd);
      if (st == QueueStatus::Empty) break;
      if (st == QueueStatus::Closed) {
        ch->close();
        stop = true;
        break;
      }
      if (auto* d = std::get_if<ShellCmd::Data>(&cmd->v)) {
        input = std::move(d->bytes);
        in_off = 0;
      } else if (auto* r = std::get_if<ShellCmd::Resize>(&cmd->v)) {
        if (!ch->ended())
          ssh_channel_change_pty_size(ch->get(), static_cast<int>(r->cols), static_cast<int>(r->rows));
      } else {
        ch->close();
        stop = true;
      }
    }
    if (stop) co_return;
    if (in_off < input.size() && !ch->ended()) {
      std::uint32_t win = ssh_channel_window_size(ch->get());
      if (win > 0) {
        auto len = static_cast<std::uint32_t>(std::min<std::size_t>(win, input.size() - in_off));
        int n = ssh_channel_write(ch->get(), input.data() + in_off, len);
        if (n < 0) co_return;
        in_off += static_cast<std::size_t>(n);
      }
    }
    for (;;) {
      if (!out) {
        ch->refill();
        if (!ch->has_rx()) break;
        out = ch->take_rx();
      }
      ShellEvent ev{ShellEvent::Data{std::move(*out)}};
      auto st = events.try_send(ev);
      if (st == QueueStatus::Closed) co_return;
      if (st == QueueStatus::Ok) {
        out.reset();
        continue;
      }
      out = std::move(std::get<ShellEvent::Data>(ev.v).bytes);
      break;
    }
    if (events.receiver_gone()) co_return;
    bool drained = !out && !ch->has_rx();
    if (drained && ch->ended()) co_return;
    if (drained && ch->remote_eof()) {
      if (ch->exit_reported()) co_return;
      if (!eof_at) eof_at = Clock::now();
      if (Clock::now() >= *eof_at + STATUS_AFTER_EOF) co_return;
    }

    bool writing = in_off < input.size();
    bool was_eof = ch->remote_eof(), was_ended = ch->ended(), had_exit = ch->exit_reported();
    std::optional<Clock::time_point> deadline;
    if (eof_at) deadline = *eof_at + STATUS_AFTER_EOF;
    std::function<bool()> ready = [&] {
      return (!writing && cmds.ready()) || (out && events.has_room()) || (!out && ch->has_rx()) ||
             events.receiver_gone() || ch->remote_eof() != was_eof || ch->ended() != was_ended ||
             ch->exit_reported() != had_exit ||
             (writing && !ch->ended() && ssh_channel_window_size(ch->get()) > 0);
    };
    co_await a.until(std::move(ready), deadline);
  }
}

}  // namespace

rt::Task<std::expected<Shell, SshError>> open_shell(Actor& a, std::uint32_t cols, std::uint32_t rows,
                                                   std::optional<std::string> command) {
  using R = std::expected<Shell, SshError>;
  Session* s = target(a);
  if (!s) {
    R r_ = std::unexpected(ch(CLOSED));
    co_return r_;
  }
  auto channel = std::make_unique<Channel>(*s, SHELL_RX_BYTES, StdErr::Merged);
  int rc = co_await drive(a, channel->step(ssh_channel_open_session), SSH_AGAIN);
  if (rc != SSH_OK) {
    R r_ = std::unexpected(ch(s->error_text()));
    co_return r_;
  }
  channel->set_use(Channel::Use::Terminal);
  auto col = static_cast<int>(cols), row = static_cast<int>(rows);
  auto pty = [col, row](ssh_channel c) { return ssh_channel_request_pty_size(c, TERMINAL_TYPE, col, row); };
  rc = co_await drive(a, channel->step(pty), SSH_AGAIN);
  // A refused request only ends the channel, which the pump then reports; a lost session fails here.
  if (rc != SSH_OK && !s->alive()) {
    R r_ = std::unexpected(ch(s->error_text()));
    co_return r_;
  }
  if (!channel->ended()) {
    auto run = [&command](ssh_channel c) {
      return command ? ssh_channel_request_exec(c, command->c_str()) : ssh_channel_request_shell(c);
    };
    rc = co_await drive(a, channel->step(run), SSH_AGAIN);
    if (rc != SSH_OK && !s->alive()) {
      R r_ = std::unexpected(ch(s->error_text()));
      co_return r_;
    }
    if (rc != SSH_OK) channel->close();
    // a command the server will not run is said, not shown as a tab that ended at once
    if (rc != SSH_OK && command) {
      R r_ = std::unexpected(ch(COMMAND_REFUSED));
      co_return r_;
    }
  } else if (command) {
    R r_ = std::unexpected(ch(COMMAND_REFUSED));
    co_return r_;
  }
  auto [cmd_tx, cmd_rx] = make_queue<ShellCmd>(SHELL_QUEUE_CAPACITY);
  auto [ev_tx, ev_rx] = make_queue<ShellEvent>(SHELL_QUEUE_CAPACITY);
  std::weak_ptr<Actor> weak = a.weak_from_this();
  auto wake = [weak] {
    if (auto actor = weak.lock()) actor->wake();
  };
  cmd_rx.on_change(wake);
  ev_tx.on_change(wake);
  a.spawn(shell_pump(a, std::move(channel), std::move(cmd_rx), std::move(ev_tx)), "shell pump");
  R r = Shell{std::move(cmd_tx), std::move(ev_rx)};
  co_return r;
}

rt::Task<std::expected<ExecOutput, SshError>> exec(Actor& a, std::string command,
                                                   Clock::time_point deadline) {
  using R = std::expected<ExecOutput, SshError>;
  Session* s = target(a);
  if (!s) {
    R r_ = std::unexpected(ch(CLOSED));
    co_return r_;
  }
  auto channel = std::make_unique<Channel>(*s, EXEC_RX_BYTES, StdErr::Merged);
  auto rc = co_await drive_until(a, channel->step(ssh_channel_open_session), SSH_AGAIN, deadline);
  if (!rc) {
    R r_ = std::unexpected(ch(TIMED_OUT));
    co_return r_;
  }
  if (*rc != SSH_OK) {
    R r_ = std::unexpected(s->session_refused(*channel, "a command cannot run"));
    co_return r_;
  }
  channel->set_use(Channel::Use::Session);
  auto run = [&command](ssh_channel c) { return ssh_channel_request_exec(c, command.c_str()); };
  rc = co_await drive_until(a, channel->step(run), SSH_AGAIN, deadline);
  if (!rc) {
    R r_ = std::unexpected(ch(TIMED_OUT));
    co_return r_;
  }
  if (*rc != SSH_OK) {
    R r_ = std::unexpected(ch(s->alive() && channel->remote_closed() ? CLOSED_AT_ONCE : s->error_text()));
    co_return r_;
  }

  std::string out, std_out;
  bool cut = false, out_cut = false, timed_out = false;
  std::optional<Clock::time_point> eof_at;
  for (;;) {
    for (;;) {
      channel->refill();
      if (!channel->has_rx()) break;
      const bool err = channel->next_is_stderr();
      Bytes chunk = channel->take_rx();
      std::size_t keep = std::min(chunk.size(), EXEC_OUTPUT_LIMIT - out.size());
      out.append(reinterpret_cast<const char*>(chunk.data()), keep);
      cut = cut || keep < chunk.size();
      if (err) continue;
      keep = std::min(chunk.size(), EXEC_OUTPUT_LIMIT - std_out.size());
      std_out.append(reinterpret_cast<const char*>(chunk.data()), keep);
      out_cut = out_cut || keep < chunk.size();
    }
    if (channel->ended()) break;
    if (channel->remote_eof()) {
      if (channel->exit_reported()) break;
      if (!eof_at) eof_at = Clock::now();
      if (Clock::now() >= *eof_at + STATUS_AFTER_EOF) break;
    }
    bool was_eof = channel->remote_eof(), had_exit = channel->exit_reported();
    auto until = eof_at ? std::min(deadline, *eof_at + STATUS_AFTER_EOF) : deadline;
    std::function<bool()> ready = [&] {
      return channel->has_rx() || channel->ended() || channel->remote_eof() != was_eof ||
             channel->exit_reported() != had_exit;
    };
    co_await a.until(std::move(ready), until);
    if (Clock::now() >= deadline) {
      if (channel->remote_eof()) break;
      // What came goes back with the time-out: it may show another program answering in the
      // command's place and waiting for input.
      if (out.empty()) {
        R r_ = std::unexpected(ch(TIMED_OUT));
        co_return r_;
      }
      timed_out = true;
      break;
    }
  }
  R r = ExecOutput{unicode::lossy(out), channel->exit_status(), cut, unicode::lossy(std_out), out_cut, timed_out};
  co_return r;
}

void disconnect(Actor& a) {
  if (Session* s = target(a)) s->end();
}

}  // namespace zd::ssh::detail
