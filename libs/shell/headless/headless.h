// The in-process shell for tests: commands are invoked directly, events and channel bytes are
// recorded, and a private thread stands in for the main loop.
#pragma once
#include <condition_variable>
#include <deque>
#include <expected>
#include <future>
#include <thread>

#include "shell/flow.h"
#include "shell/shell.h"

namespace zd::shell::headless {

// A channel whose messages are collected in memory. Without a window everything counts as consumed
// at once; with one, the test plays the page and acknowledges with ack().
class MemoryChannel final : public Channel {
 public:
  explicit MemoryChannel(std::uint64_t id, std::size_t window_bytes = 0)
      : Channel(window_bytes ? std::make_shared<SendWindow>(window_bytes) : nullptr), id_(id) {}
  bool send(Bytes data) override;
  bool mark(const OJson& note = OJson()) override;
  std::uint64_t id() const override { return id_; }
  // The page is gone: later sends fail and nobody waits for room.
  void close();
  void ack(std::size_t n);

  std::vector<Bytes> messages() const;
  Bytes all_bytes() const;
  // Where each mark stood: the number of bytes sent before it.
  std::vector<std::size_t> marks() const;
  // What each mark said.
  std::vector<OJson> notes() const;
  // Waits until the concatenated bytes contain `needle`; false on time-out.
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout) const;

 private:
  std::uint64_t id_;
  std::atomic<bool> closed_{false};
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Bytes> messages_;
  std::vector<std::size_t> marks_;
  std::vector<OJson> notes_;
  std::size_t sent_ = 0;
};

struct Event {
  std::string target;  // "" for every window
  std::string name;
  Json payload;
  std::string text;  // the payload as the page receives it, keys in their order
};

class HeadlessApp final : public App {
 public:
  explicit HeadlessApp(AppConfig cfg, Hooks hooks);
  ~HeadlessApp() override;

  // Runs the setup hook on the stand-in main thread; returns its error, if any.
  std::optional<std::string> start();

  using Answer = std::expected<Json, std::string>;
  // Calls a command as the window `window` would; the future holds the answer.
  std::future<Answer> invoke(std::string name, Json args, std::string window = "main");
  Answer invoke_wait(std::string name, Json args, std::string window = "main",
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The same, answering the JSON text the page would receive (object keys in their order).
  Answer invoke_text(std::string name, Json args, std::string window = "main",
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // A channel the test passes as an argument: {"__channel__": id} names it in args.
  // `flow_window` > 0: the channel has flow control of that many bytes, acknowledged by the test.
  std::shared_ptr<MemoryChannel> new_channel(std::string window = "main", std::size_t flow_window = 0);
  static Json channel_arg(const MemoryChannel& ch) { return Json{{"__channel__", ch.id()}}; }

  std::vector<Event> events() const;
  // Waits for an event by name (and returns it); nullopt on time-out.
  std::optional<Event> wait_event(std::string_view name, std::chrono::milliseconds timeout,
                                  std::size_t skip = 0) const;

  void run_main(std::function<void()> fn);  // runs on the stand-in main thread and waits

  // App
  const AppConfig& config() const override { return cfg_; }
  void emit(std::string_view event, const OJson& payload) override;
  void emit_to(std::string_view label, std::string_view event, const OJson& payload) override;
  std::optional<std::string> create_window(const WindowConfig& cfg,
                                           std::optional<std::array<std::uint8_t, 16>> data_store_id) override;
  bool has_window(std::string_view label) const override;
  void show_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  void minimize_window(std::string_view label) override;
  void focus_window(std::string_view label) override;
  KeyboardAt keyboard_at() const override;
  // Removes the window, then hands "destroyed" to its window-event handler (on the calling thread).
  void close_window(std::string_view label) override;
  std::vector<std::string> window_labels() const override;
  void on_window_event(std::string_view label, WindowEventHandler handler) override;
  void set_menu(const Menu& menu) override;
  void exit(std::optional<int> code) override;

  void pick_files(FileDialog dialog, FileDialogDone done) override;
  void resize_window(std::string_view label, int width, int height) override;
  std::optional<Monitor> primary_monitor() const override;
  bool tray_exists(std::string_view id) const override;
  void tray_create(const TrayIcon& icon, TrayHandler handler) override;
  void tray_update(const TrayIcon& icon) override;
  void tray_set_visible(std::string_view id, bool visible) override;
  bool tray_shown(std::string_view id) const override;

  std::optional<int> exit_code() const;
  Menu menu() const;
  std::optional<std::array<std::uint8_t, 16>> data_store_id(std::string_view label) const;
  // How a window was made, and the sizes asked of it since, in order.
  std::optional<WindowConfig> window_config(std::string_view label) const;
  std::vector<std::pair<int, int>> resizes(std::string_view label) const;
  // Whether a window is shown: as its configuration made it, then as shown and hidden since.
  bool shown(std::string_view label) const;
  // The windows asked to take the keyboard, in order.
  std::vector<std::string> focused() const;
  // The desktop gives the keyboard to a window ("" for none), as when the person clicks it.
  void activate(std::string_view label);
  // A pointer button goes down in a window (the keyboard may move within its page); `again`: the
  // next press of a double click.
  void press(std::string_view label, bool again = false);
  // Whether a window was minimised and not shown again since.
  bool minimized(std::string_view label) const;
  // Whether the desktop has a status area for tray icons (it has one unless told otherwise).
  void set_status_area(bool present);
  void set_primary_monitor(std::optional<Monitor> size);
  // File dialogs answer these paths (cancel when empty); each dialog shown is kept.
  void answer_dialogs(std::vector<std::string> paths);
  std::vector<FileDialog> dialogs() const;
  // The tray as the desktop would show it; `choose_tray_item` plays a click on the main thread.
  struct TrayState {
    TrayIcon icon;
    bool visible = true;
    int created = 0;
  };
  std::optional<TrayState> tray(std::string_view id) const;
  void choose_tray_item(std::string_view id, std::string item);

 private:
  void post(std::function<void()> fn);
  void loop();

  AppConfig cfg_;
  Hooks hooks_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread main_;
  std::vector<Event> events_;
  std::map<std::uint64_t, std::pair<std::string, std::shared_ptr<MemoryChannel>>> channels_;
  std::uint64_t next_channel_ = 1;
  struct Window {
    WindowConfig cfg;
    std::optional<std::array<std::uint8_t, 16>> store;
    std::vector<std::pair<int, int>> resizes;
    bool shown = true;
    bool minimized = false;
  };
  std::map<std::string, Window, std::less<>> windows_;
  std::optional<Monitor> monitor_;
  bool status_area_ = true;
  std::vector<std::string> dialog_answer_;
  std::vector<FileDialog> dialogs_;
  std::vector<std::string> focused_;
  KeyboardAt keyboard_;
  void keyboard_to(std::string_view label);  // with m_ held
  std::map<std::string, std::pair<TrayState, TrayHandler>, std::less<>> trays_;
  std::map<std::string, WindowEventHandler, std::less<>> window_handlers_;
  Menu menu_;
  std::optional<int> exit_code_;
};

}  // namespace zd::shell::headless
