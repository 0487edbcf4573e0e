// Inside the GTK backend: the state shared by the files of this folder. Main thread only unless a
// member says otherwise.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>
#include <thread>

#include "shell/gtk/gtk_app.h"
#include "shell/gtk/pipe.h"

namespace zd::shell::gtk {

// Defines window.__zd with queues when the page's bridge has not yet; the bridge replays them.
constexpr std::string_view BOOTSTRAP_JS =
    "if(!window.__zd){(function(){var q=[];window.__zd={q:q,"
    "chan:function(i,d){q.push([\"chan\",i,d]);},"
    "chanClose:function(i){q.push([\"chanClose\",i]);},"
    "chanMark:function(i){q.push([\"chanMark\",i]);},"
    "event:function(n,p){q.push([\"event\",n,p]);}};})();}";

// Runs `fn` on the main loop later; safe from any thread. Never runs once the loop is gone.
void post_to_main(std::function<void()> fn);
bool on_main_thread();
std::string js_string(std::string_view s);

struct TrayState;  // tray.cpp

// What the registration of the application id made of this run (instance.cpp).
enum class InstanceRole { Alone, First, Second };

struct WindowState {
  GtkApp::Impl* impl = nullptr;
  std::string label;
  GtkWidget* window = nullptr;  // the toplevel; GTK owns it until it is destroyed
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accel = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::shared_ptr<Pipe> pipe;
  std::optional<StoreId> store;
  WindowEventHandler handler;
  bool loaded = false;
  bool fixed_size = false;  // the user cannot resize it; the program can
  std::vector<std::function<void()>> when_loaded;
  // Files dragged over the window from another program (drop.cpp).
  bool dragging = false;
  bool awaiting_drop = false;
  int drop_x = 0, drop_y = 0;
  // The last pointer press in the window, to tell the next press of a double click from a click.
  struct Press {
    guint button = 0;
    guint32 time = 0;
    double x = 0, y = 0;
  };
  std::optional<Press> last_press;
};

// drop.cpp: files dragged from other programs reach the page as "file-drop" events.
void attach_drop_target(WindowState& w);

// "button-press-event" of a window's page and of its menu bar (data: the WindowState). Before the page
// has it the click counts from the moment the desktop sent it; a menu opened from the bar takes the
// keys while it shows.
gboolean on_pointer_press(GtkWidget*, GdkEventButton* e, gpointer data);

struct GtkApp::Impl {
  Impl(GtkApp& app, AppConfig cfg, Hooks hooks, Options opts);

  GtkApp& app;
  AppConfig cfg;
  Hooks hooks;
  Options opts;
  std::string csp;  // the configuration's policy followed by our origin
  std::thread::id main_thread;
  GMainLoop* loop = nullptr;
  bool running = false;
  bool quitting = false;
  std::optional<int> exit_code;
  std::vector<guint> signal_sources;
  GApplication* instance = nullptr;  // owned; holds the id on the session bus while it lives

  std::map<std::string, std::unique_ptr<WindowState>, std::less<>> windows;
  std::map<std::optional<StoreId>, WebKitWebContext*> contexts;  // owned references
  bool automation_context_made = false;
  Menu menu;
  std::map<const EmbeddedFile*, std::shared_ptr<const std::string>> file_cache;

  mutable std::mutex m;  // guards `pipes` and `keyboard`, which any thread reads
  std::map<std::string, std::shared_ptr<Pipe>, std::less<>> pipes;
  KeyboardAt keyboard;
  void keyboard_moved(const std::string& label, bool here);
  void pointer_pressed(WindowState& w, const GdkEventButton& e);
  void pressed_in(const WindowState& w);

  bool on_main() const { return std::this_thread::get_id() == main_thread; }
  void now_or_later(std::function<void()> fn);  // runs now on the main thread, else posts

  WebKitWebContext* context_for(const std::optional<StoreId>& store);
  WindowState* find(std::string_view label);
  std::optional<std::string> create(const WindowConfig& wc, std::optional<StoreId> store);
  void destroyed(WindowState* w);
  void handle_message(WindowState& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void handle_call(Call&& call);
  void request_exit(std::optional<int> code);
  void close_all();
  // instance.cpp: registers opts.instance_id; a Second run has asked the first to come forward.
  InstanceRole register_instance();

  // menu.cpp
  void build_menubar(WindowState& w);
  void menu_activated(WindowState* w, const std::string& id);
  // scheme.cpp
  void register_scheme(WebKitWebContext* ctx);
  // popup.cpp: true when the call was `menu_popup`; the open popup menu, if any
  bool popup_call(Call& call);
  // `event_emit` {event, payload}: a page's event to every window (interface events only).
  bool emit_call(Call& call);
  bool automation_menu_pick(Call& call);
  bool automation_drop(Call& call);
  GtkWidget* open_popup = nullptr;
  // tray.cpp: the status-area icons by id, kept for the life of the application
  std::map<std::string, std::shared_ptr<TrayState>, std::less<>> trays;
  bool icons_set = false;  // the application icon is set once, with the first window
  // automation.cpp: true when the call was one of the test hooks
  bool automation_call(Call& call);
  void automation_started(WebKitAutomationSession* session);
};

}  // namespace zd::shell::gtk
