// The desktop shell as the rest of the application sees it: windows with web views, a command
// bridge with byte channels, events, menus and a registry of shared state. Two backends implement
// it: GTK/WebKitGTK for the real application and an in-process one for tests.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "shell/config.h"

namespace zd::shell {

class SendWindow;

// A byte channel that a page passed as a command argument. Each send is one raw binary message;
// messages arrive in order. Safe to use from any thread.
//
// Flow control: the page acknowledges the bytes it has consumed, and while a window of bytes
// (CHANNEL_WINDOW_BYTES, shell/flow.h) is unacknowledged the channel has no room. send() never
// waits and never refuses for want of room; a producer that reads from a source waits for room
// before reading more: a reader thread with wait_room, a task with `co_await
// send_window()->room(t)` (shell/flow.h). A channel whose page is gone, or one without flow control, always has room.
class Channel {
 public:
  virtual ~Channel() = default;
  // False when the page or window is gone; the data is then dropped.
  virtual bool send(Bytes data) = 0;
  // A point in the stream that the page is told of, with `note`, once everything sent before it
  // has arrived (where a replay of recorded output ends). False where nobody hears it.
  virtual bool mark(const OJson& note = OJson()) {
    (void)note;
    return false;
  }
  virtual std::uint64_t id() const = 0;

  bool has_room() const;
  std::size_t unacknowledged() const;
  // True when there is room; false when `timeout` passed first.
  bool wait_room(std::chrono::steady_clock::duration timeout) const;
  // The window itself (null without flow control).
  const std::shared_ptr<SendWindow>& send_window() const { return window_; }

 protected:
  explicit Channel(std::shared_ptr<SendWindow> window = nullptr) : window_(std::move(window)) {}
  SendWindow* window() const { return window_.get(); }

 private:
  std::shared_ptr<SendWindow> window_;
};
using ChannelPtr = std::shared_ptr<Channel>;

// Answers one call exactly once; later answers are ignored. Safe to use from any thread.
class Resolver {
 public:
  using Fn = std::function<void(bool ok, Json value_or_error)>;
  // A backend that keeps the key order of objects on the way to the page passes this too.
  using OrderedFn = std::function<void(OJson value)>;
  explicit Resolver(Fn fn, OrderedFn ordered = nullptr) : fn_(std::move(fn)), ordered_(std::move(ordered)) {}
  ~Resolver();  // an unanswered call is failed rather than left hanging
  void resolve(Json value);
  // Answers with a value whose object keys reach the page in the order they were inserted.
  void resolve_ordered(OJson value);
  void reject(std::string sentence);
  bool answered() const { return done_.load(); }

 private:
  Fn fn_;
  OrderedFn ordered_;
  std::atomic<bool> done_{false};
};

struct Call {
  std::string name;
  Json args;           // a JSON object of named arguments
  std::string window;  // label of the calling window
  std::shared_ptr<Resolver> resolver;
  // Looks up a channel argument ({"__channel__": id}) of the calling window.
  std::function<ChannelPtr(std::uint64_t)> channel;
};

// Texts of the shell itself.
std::string command_not_found_text(std::string_view name);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
std::string not_allowed_text(std::string_view command, std::string_view window);

// Shared state registered once at setup and looked up by type.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard l(m_);
    items_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard l(m_);
    auto it = items_.find(std::type_index(typeid(T)));
    if (it == items_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex m_;
  std::map<std::type_index, std::shared_ptr<void>> items_;
};

struct MenuItem {
  std::string id;     // empty for separators and submenus
  std::string text;
  std::string accelerator;  // e.g. "CmdOrCtrl+,"
  std::vector<MenuItem> submenu;
  bool separator = false;
  bool enabled = true;
};
using Menu = std::vector<MenuItem>;

// An icon in the desktop's status area (a status-notifier item) with its menu. `title` is the
// text shown beside the icon where the desktop shows one; empty shows none.
struct TrayIcon {
  std::string id;
  std::string tooltip;
  std::string title;
  Menu menu;
};

// A monitor's place on the desktop, in logical pixels.
struct Monitor {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

enum class RunEvent { Ready, ExitRequested, Exit, Reopen };

enum class WindowEvent { CloseRequested, Destroyed };
class App;
// Returns false to prevent a CloseRequested; the answer is ignored for other events.
using WindowEventHandler = std::function<bool(App&, std::string_view label, WindowEvent)>;

// Runs on the main thread with the id of the tray menu item that was chosen.
using TrayHandler = std::function<void(App&, std::string_view item_id)>;

// A native file dialog. The chosen paths are absolute; none when the user cancelled.
struct FileDialog {
  enum class Mode { Open, OpenMany, Folder, Save };
  Mode mode = Mode::Open;
  std::string title;
  std::string folder;     // where the dialog opens; empty for the platform's choice
  std::string file_name;  // the suggested name when saving
  std::string window;     // label of the window the dialog belongs to
};
using FileDialogDone = std::function<void(std::vector<std::string> paths)>;

// Which of our windows the desktop gives the keyboard to ("" for none) and how often it may have
// moved: the desktop gave it to another window or none (`changes`), or a pointer button went down
// in one of ours (`presses`: a click moves it within a page too; `presses_away`: those in a window
// that did not have the keyboard). The presses of one double or triple click count once, as the
// first: they land where it did. Two looks with the same counts saw no move in between.
struct KeyboardAt {
  std::string label;
  std::uint64_t changes = 0;
  std::uint64_t presses = 0;
  std::uint64_t presses_away = 0;
};

// The application handle given to setup, commands and tasks.
class App {
 public:
  virtual ~App() = default;

  virtual const AppConfig& config() const = 0;
  StateRegistry& state() { return state_; }

  // Events are pushed as JSON payloads; failures to deliver are ignored by callers.
  // Payloads reach the page with their object keys in the order they were set.
  virtual void emit(std::string_view event, const OJson& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const OJson& payload) = 0;

  // Windows by label. Creating uses the configuration's window of that label unless `cfg` is given.
  virtual std::optional<std::string> create_window(const WindowConfig& cfg,
                                                   std::optional<std::array<std::uint8_t, 16>> data_store_id) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual void show_window(std::string_view label) = 0;
  // Shown, un-minimised and in sight (on the current desktop, the desktop no longer shown in its place)
  // without taking the keyboard from the window the person types in.
  virtual void reveal_window(std::string_view label) { show_window(label); }
  virtual void hide_window(std::string_view label) = 0;
  // Down to the desktop's taskbar or dock, where it can be found again (unlike a hidden window).
  virtual void minimize_window(std::string_view label) { (void)label; }
  virtual void focus_window(std::string_view label) = 0;
  virtual KeyboardAt keyboard_at() const { return {}; }
  virtual void close_window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() const = 0;

  virtual void set_menu(const Menu& menu) = 0;
  // Ends the event loop; `code` set means the program asked for it.
  virtual void exit(std::optional<int> code) = 0;

  // Window events of one window (close requests, destruction); one handler per window.
  virtual void on_window_event(std::string_view label, WindowEventHandler handler) {
    (void)label;
    (void)handler;
  }
  // Shows a file dialog; `done` runs once on the main thread. A backend without dialogs cancels.
  virtual void pick_files(FileDialog dialog, FileDialogDone done) {
    (void)dialog;
    done({});
  }

  // A window's inner size in logical pixels; nothing happens when there is no such window.
  virtual void resize_window(std::string_view label, int width, int height) {
    (void)label;
    (void)width;
    (void)height;
  }
  // None when the desktop names no primary monitor (or the backend has no screen).
  virtual std::optional<Monitor> primary_monitor() const { return std::nullopt; }

  // The tray, on the main thread only. An icon is made once and then kept: later calls change
  // its texts, menu and visibility. Making one never waits for the desktop: where the desktop has
  // no status area, a line goes to standard error and the icon stays invisible.
  virtual bool tray_exists(std::string_view id) const {
    (void)id;
    return false;
  }
  virtual void tray_create(const TrayIcon& icon, TrayHandler handler) {
    (void)icon;
    (void)handler;
  }
  virtual void tray_update(const TrayIcon& icon) { (void)icon; }
  virtual void tray_set_visible(std::string_view id, bool visible) {
    (void)id;
    (void)visible;
  }
  // Whether the icon is on the desktop now: made, set visible, and taken by a status area.
  virtual bool tray_shown(std::string_view id) const {
    (void)id;
    return false;
  }

  // Paths of files the user dropped on a window from another program, as the backend told that
  // window's page: a command can tell them from paths a page names on its own.
  void note_drop(std::string_view label, const std::vector<std::string>& paths);
  bool was_dropped(std::string_view label, const std::string& path) const;
  void forget_drops(std::string_view label);

 private:
  StateRegistry state_;
  mutable std::mutex drops_m_;
  std::map<std::string, std::vector<std::string>, std::less<>> drops_;
};

// Hooks installed before the loop starts.
using CommandHandler = std::function<bool(Call&&)>;  // false: not handled (command not found)
using SetupHook = std::function<std::optional<std::string>(App&)>;  // an error text aborts start-up
using MenuHandler = std::function<void(App&, std::string_view id)>;
// Returns false to prevent an ExitRequested carrying no code.
using RunEventHandler = std::function<bool(App&, RunEvent, std::optional<int> exit_code)>;

struct Hooks {
  CommandHandler on_command;
  SetupHook setup;
  MenuHandler on_menu;
  RunEventHandler on_run_event;
};

// Checks the window's permissions before a call reaches the dispatcher; answers the call itself
// when the command is not allowed or not found. Shared by both backends.
void route_call(const AppConfig& cfg, const CommandHandler& handler, Call&& call);

}  // namespace zd::shell
