#include "app/remote/hosting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/core/state.h"
#include "app/remote/devices.h"
#include "app/remote/sessionbar.h"
#include "app/remote/unattended.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/unicode.h"
#include "remote-host/daemon.h"
#include "remote-host/engine.h"
#include "remote-host/media.h"
#include "remote-host/unattended.h"
#include "remote-proto/control.h"
#include "remote-proto/files.h"

namespace zd::remote {

namespace {
namespace host = remote_proto::host;
using Clock = std::chrono::steady_clock;

// Pieces of a file sent to the viewer, before Base64.
constexpr std::size_t FILE_PIECE_BYTES = 32'768;
// Progress reaches the interface at most this often per file (plus its first and last report).
constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(250);
constexpr auto SEND_QUEUE_POLL = std::chrono::milliseconds(15);
constexpr std::string_view CONNECTION_CLOSED = "the connection closed";
constexpr std::string_view STOPPED = "stopped";

Bytes message(const remote_proto::HostMsg& msg) {
  std::string text = remote_proto::write(msg);
  return Bytes(text.begin(), text.end());
}

OJson session_event(bool active, std::string_view name, bool control, std::string_view reason,
                    bool unattended) {
  OJson ev;
  ev["active"] = active;
  ev["name"] = std::string(name);
  ev["control"] = control;
  ev["reason"] = std::string(reason);
  ev["unattended"] = unattended;
  return ev;
}

// Sends the bye, gives it time to leave, then closes the connection.
rt::Task<void> close_later(Bytes bye, std::shared_ptr<remote_host::Channel> channel,
                           std::function<rt::Task<void>()> close) {
  auto sent = co_await channel->send(std::move(bye));
  (void)sent;
  co_await rt::sleep_for(BYE_GRACE);
  if (close) co_await close();
}

// Ends the session only when it is still the one identified by `stop`: a loop that ends after a
// newer session began must not end that one.
void end_if(shell::App& app, RemoteState& rs, std::string_view reason,
            const std::shared_ptr<std::atomic<bool>>* only) {
  // Told in the same step as the slot is emptied: a session begun right after is told after it.
  std::optional<Hosted> ended = rs.hosted.with([&](std::optional<Hosted>& slot) -> std::optional<Hosted> {
    if (!slot || (only && slot->stop != *only)) return std::nullopt;
    app.emit("remote-session", session_event(false, "", false, reason, slot->unattended));
    return std::exchange(slot, std::nullopt);
  });
  if (!ended) return;
  if (ended->unattended)
    if (auto st = app.state().get<AppState>()) unattended::log(remote::data_dir(*st), "ended", ended->name);
  background::session_changed(app);
  ended->stop->store(true, std::memory_order_release);
  rt::spawn(close_later(message(host::Bye{std::string(reason)}), ended->channel, ended->close),
            "closing a remote session");
}

// The application is touched after the loop only while this session still fills the slot.
rt::Task<void> run_session(shell::App& app, std::weak_ptr<RemoteState> state,
                           std::shared_ptr<remote_host::Session> session, SessionMedia media,
                           std::shared_ptr<std::atomic<bool>> stop, bool control) {
  std::string reason =
      co_await remote_host::run(session, media.channel, media.video, stop, control, media.desktop);
  if (auto rs = state.lock()) end_if(app, *rs, reason, &stop);
}

daemon::AskOptions& helper_options() {
  static daemon::AskOptions opts;
  return opts;
}

// Only the session that asked, while it still runs and was admitted unattended, may restart this
// computer; a request that outlived its session answers nobody.
rt::Task<void> restart_request(shell::App& app, std::shared_ptr<std::atomic<bool>> asker,
                               std::shared_ptr<Secret> password) {
  auto rs = app.state().get<RemoteState>();
  if (!rs) co_return;
  auto mine = [&]() -> std::optional<Hosted> {
    return rs->hosted.with(
        [&](std::optional<Hosted>& h) { return h && h->stop == asker ? h : std::nullopt; });
  };
  auto running = mine();
  if (!running) co_return;
  std::expected<void, std::string> outcome = std::unexpected(std::string(RESTART_ONLY_UNATTENDED));
  if (running->unattended) {
    try {
      auto ask = [password, opts = helper_options()]() -> std::expected<void, std::string> {
        daemon::Request req{std::in_place_type<daemon::Restart>};
        std::get<daemon::Restart>(req).password = Secret(password->reveal());
        auto reply = daemon::ask(req, opts);
        if (!reply) return std::unexpected(reply.error());
        return {};
      };
      outcome = co_await rt::blocking(std::move(ask));
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string(e.what()));
    }
  }
  auto still = mine();
  if (!still) co_return;
  Bytes answer = message(host::Restarting{outcome.has_value(), outcome ? std::string() : outcome.error()});
  auto sent = co_await still->channel->send(std::move(answer));
  (void)sent;
}

// Tells the viewer, when the helper can bring this computer back to the login window after a
// restart, that it may ask for one; says nothing when the helper cannot be asked or says no.
rt::Task<void> announce_restartable(std::shared_ptr<remote_host::Channel> channel) {
  auto ask = [opts = helper_options()] { return daemon::ask(daemon::Status{}, opts); };
  std::expected<daemon::Reply, std::string> reply = std::unexpected(std::string());
  try {
    reply = co_await rt::blocking(std::move(ask));
  } catch (const std::exception&) {
    co_return;
  }
  if (!reply || !reply->enabled) co_return;
  Bytes msg = message(host::Restartable{reply->filevault});
  auto sent = co_await channel->send(std::move(msg));
  (void)sent;
}

std::string file_name_of(const std::string& path) {
  std::string last = std::filesystem::path(path).filename().string();
  return remote_proto::files::safe_name(!last.empty() && unicode::valid_utf8(last) ? last : "file");
}

struct OpenFile {
  int fd = -1;
  std::uint64_t size = 0;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The file when it can be opened and measured, is a regular file (a pipe would never end) and
// holds at most the size a viewer accepts.
std::unique_ptr<OpenFile> open_for_sending(const std::string& path) {
  auto f = std::make_unique<OpenFile>();
  f->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (f->fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  f->size = static_cast<std::uint64_t>(st.st_size);
  if (f->size > remote_proto::Incoming::SIZE_LIMIT_BYTES) return nullptr;
  return f;
}

rt::Task<void> send_one(const std::string& path, const std::shared_ptr<remote_host::Session>& session,
                        const std::shared_ptr<remote_host::Channel>& channel,
                        const std::shared_ptr<std::atomic<bool>>& stop) {
  std::string name = file_name_of(path);
  auto open = [path] { return std::shared_ptr<OpenFile>(open_for_sending(path)); };
  std::shared_ptr<OpenFile> file = co_await rt::blocking(std::move(open));
  if (!file) co_return;
  const std::uint32_t id = session->next_outgoing_id();
  const std::uint64_t size = file->size;
  auto report = [&](std::uint64_t sent, bool done, std::string_view error) {
    session->emit(remote_host::sink::Sending{id, name, sent, size, done, std::string(error)});
  };
  // Each message is built before its await: g++ 12 may destroy temporaries of an awaited expression twice.
  auto send = [&channel](Bytes msg) { return channel->send(std::move(msg)); };
  Bytes file_msg = message(host::File{id, name, size});
  auto announced = co_await send(std::move(file_msg));
  if (!announced) {
    report(0, true, CONNECTION_CLOSED);
    co_return;
  }
  report(0, false, "");
  auto last_report = Clock::now();
  std::uint64_t sent = 0;
  for (;;) {
    if (stop->load(std::memory_order_acquire) || session->take_cancelled(id)) {
      Bytes cancel = message(host::FileCancel{id, std::string(STOPPED)});
      auto r = co_await send(std::move(cancel));
      (void)r;
      report(sent, true, STOPPED);
      co_return;
    }
    for (;;) {
      auto queued = channel->buffered_amount();
      if (!queued || *queued <= remote_host::SEND_QUEUE_LIMIT_BYTES || stop->load()) break;
      co_await rt::sleep_for(SEND_QUEUE_POLL);
    }
    auto read_piece = [file]() -> std::expected<Bytes, std::string> {
      Bytes buf(FILE_PIECE_BYTES);
      std::size_t got = 0;
      while (got < buf.size()) {
        ssize_t n = ::read(file->fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      buf.resize(got);
      return buf;
    };
    std::expected<Bytes, std::string> piece = co_await rt::blocking(std::move(read_piece));
    if (!piece) {
      // Without a word the viewer's partial file would wait for ever and count against its limit.
      Bytes cancel = message(host::FileCancel{id, piece.error()});
      auto r = co_await send(std::move(cancel));
      (void)r;
      report(sent, true, piece.error());
      co_return;
    }
    if (piece->empty()) {
      Bytes done = message(host::FileDone{id});
      auto r = co_await send(std::move(done));
      (void)r;
      report(sent, true, "");
      co_return;
    }
    Bytes chunk = message(host::Chunk{id, b64_encode(ByteView(piece->data(), piece->size()))});
    auto delivered = co_await send(std::move(chunk));
    if (!delivered) {
      report(sent, true, CONNECTION_CLOSED);
      co_return;
    }
    sent += piece->size();
    if (Clock::now() - last_report > PROGRESS_EVERY) {
      report(sent, false, "");
      last_report = Clock::now();
    }
  }
}

std::atomic<std::int64_t> desktop_writes{0};

// Counts the writes made through it, once each is done.
class CountedWrites final : public remote_host::Pasteboard {
 public:
  explicit CountedWrites(std::shared_ptr<remote_host::Pasteboard> inner) : inner_(std::move(inner)) {}
  std::optional<std::string> read() override { return inner_->read(); }
  Text read_text() override { return inner_->read_text(); }
  void write(const std::string& text) override {
    inner_->write(text);
    desktop_writes.fetch_add(1);
  }
  std::optional<Bytes> read_image() override { return inner_->read_image(); }
  Picture read_picture() override { return inner_->read_picture(); }
  void write_image(const Bytes& png, const std::optional<std::string>& text) override {
    inner_->write_image(png, text);
    desktop_writes.fetch_add(1);
  }
  std::int64_t change_count() override { return inner_->change_count(); }

 private:
  std::shared_ptr<remote_host::Pasteboard> inner_;
};

// Made once on the main thread at start-up (GTK's clipboard lives there); read by sessions.
std::shared_ptr<remote_host::Pasteboard>& desktop_clipboard() {
  static std::shared_ptr<remote_host::Pasteboard> clipboard;
  return clipboard;
}
}  // namespace

void set_helper_socket(std::string path) { helper_options().socket_path = std::move(path); }

void set_desktop_clipboard(std::shared_ptr<remote_host::Pasteboard> pasteboard) {
  desktop_clipboard() = pasteboard ? std::make_shared<CountedWrites>(std::move(pasteboard)) : nullptr;
}

std::shared_ptr<remote_host::Pasteboard> shared_desktop_clipboard() { return desktop_clipboard(); }

std::int64_t desktop_clipboard_writes() { return desktop_writes.load(); }

SessionMedia media_of(remote::Session accepted, bool control) {
  SessionMedia m;
  m.channel = remote_host::channel_of(accepted.channel);
  m.video = remote_host::video_of(accepted.video);
  m.close = [channel = accepted.channel]() { return channel->close(); };
  m.desktop.screen = remote_host::x11_screen();
  // The clipboard is shared only with a viewer in control.
  if (control) m.desktop.pasteboard = desktop_clipboard();
  m.desktop.downloads = [] { return remote_proto::files::downloads(); };
  return m;
}

std::expected<void, std::string> begin_session(shell::App& app, SessionMedia media, std::string name,
                                               bool control, bool unattended, StartCheck still) {
  auto rs = app.state().get<RemoteState>();
  if (!rs) return std::unexpected(std::string(BUSY));
  if (!BACKGROUND_HOST.load() && !app.has_window("main")) {
    rt::spawn(close_later(message(host::Bye{std::string(NO_WINDOW_HERE)}), media.channel, media.close),
              "refusing a session nobody here would see");
    return std::unexpected(std::string(NO_WINDOW_HERE));
  }
  if (std::string why = still ? still() : std::string(); !why.empty()) {
    rt::spawn(close_later(message(host::Bye{why}), media.channel, media.close), "refusing a session stopped while it started");
    return std::unexpected(why);
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto session = remote_host::Session::create(
      [&app, stop](remote_host::SinkEvent ev) { host_session(app, stop, std::move(ev)); });
  // Told in the same step as the slot is filled: whoever sees the session (a close of the main
  // window, an end) speaks of it only after the page has heard of it.
  const bool taken = rs->hosted.with([&](std::optional<Hosted>& slot) {
    if (slot) return false;
    slot = Hosted{name, stop, media.channel, media.close, session, control, unattended};
    app.emit("remote-session", session_event(true, name, control, "", unattended));
    return true;
  });
  if (!taken) {
    rt::spawn(close_later(message(host::Bye{std::string(BUSY)}), media.channel, media.close),
              "refusing a second remote session");
    return std::unexpected(std::string(BUSY));
  }
  // A stop that came between the check and the slot found no session to end: this one is ended here.
  if (std::string why = still ? still() : std::string(); !why.empty()) {
    end_if(app, *rs, why, &stop);
    return std::unexpected(why);
  }
  // A close of the main window while this session was starting is asked about now, after the page
  // has heard of the session.
  if (rs->close_held.exchange(false)) {
    OJson p;
    p["name"] = name;
    app.emit_to("main", CLOSE_HELD_EVENT, p);
  }
  background::session_changed(app);
  if (!BACKGROUND_HOST.load()) {
    // The main window shows the session: one hidden while unattended access keeps this app running
    // comes back, so that the person here sees who has the computer and can end it. Nothing the
    // person did asked for it, so the keys they type stay where they type them.
    rt::post_main([&app] {
      if (app.has_window("main")) app.reveal_window("main");
    });
  }
  auto channel = media.channel;
  rt::spawn(run_session(app, rs, session, std::move(media), stop, control), "a hosted remote session");
  if (unattended && control)
    rt::spawn(announce_restartable(channel), "asking the helper whether a restart comes back");
  return {};
}

StartingSession::StartingSession(std::shared_ptr<RemoteState> rs, shell::App* app) : rs_(std::move(rs)), app_(app) {
  if (rs_) rs_->starting.fetch_add(1);
}

StartingSession::~StartingSession() {
  if (!rs_ || rs_->starting.fetch_sub(1) != 1) return;
  // A session that ran took the held close and asked about it; otherwise the person's close is
  // still to be done.
  if (!rs_->close_held.exchange(false) || !app_) return;
  rt::post_main([app = app_] {
    if (app->has_window("main") && keep_hosting_on_close(*app, "main", shell::WindowEvent::CloseRequested))
      app->close_window("main");
  });
}

void end_session(shell::App& app, RemoteState& rs, std::string_view reason) {
  end_if(app, rs, reason, nullptr);
}

void host_session(shell::App& app, const std::shared_ptr<std::atomic<bool>>& stop,
                  remote_host::SinkEvent ev) {
  namespace sink = remote_host::sink;
  std::visit(
      [&app, &stop](auto& e) {
        using T = std::decay_t<decltype(e)>;
        OJson p;
        if constexpr (std::is_same_v<T, sink::Chat>) {
          p["from"] = "them";
          p["text"] = e.text;
          app.emit("remote-chat", p);
          if (BACKGROUND_HOST.load()) background::session_bar_size(app, true);
        } else if constexpr (std::is_same_v<T, sink::Received>) {
          p["dir"] = "in";
          p["done"] = true;
          p["name"] = e.name;
          p["path"] = e.path.string();
          app.emit("remote-file", p);
        } else if constexpr (std::is_same_v<T, sink::Failed>) {
          p["dir"] = "in";
          p["done"] = true;
          p["error"] = e.error;
          p["name"] = e.name;
          app.emit("remote-file", p);
        } else if constexpr (std::is_same_v<T, sink::Sending>) {
          p["dir"] = "out";
          p["done"] = e.done;
          p["error"] = e.error;
          p["id"] = e.id;
          p["name"] = e.name;
          p["sent"] = e.sent;
          p["size"] = e.size;
          app.emit("remote-file", p);
        } else if constexpr (std::is_same_v<T, sink::ClipboardUnsent>) {
          // Told beside the chat, where the person at this computer looks during a session.
          p["from"] = "note";
          p["text"] = e.why;
          app.emit("remote-chat", p);
          if (BACKGROUND_HOST.load()) background::session_bar_size(app, true);
        } else if constexpr (std::is_same_v<T, sink::Restart>) {
          rt::spawn(restart_request(app, stop, std::make_shared<Secret>(std::move(e.password))),
                    "a restart request");
        }
      },
      ev);
}

rt::Task<void> send_files_task(std::vector<std::string> paths, std::shared_ptr<remote_host::Session> session,
                               std::shared_ptr<remote_host::Channel> channel,
                               std::shared_ptr<std::atomic<bool>> stop) {
  for (const auto& path : paths) co_await send_one(path, session, channel, stop);
}

}  // namespace zd::remote
