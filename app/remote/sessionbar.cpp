#include "app/remote/sessionbar.h"

#include "app/core/state.h"
#include "app/remote/hosting.h"
#include "app/remote/supervisor.h"
#include "rt/runtime.h"
#include "sync-client/trusted.h"

namespace zd::background {

namespace {
constexpr std::string_view BAR_PAGE = "index.html?sessionbar=1";
constexpr std::string_view TITLE = "Zavik Deck";
}  // namespace

shell::WindowConfig session_bar_window(std::optional<shell::Monitor> primary) {
  shell::WindowConfig wc;
  wc.label = std::string(SESSION_BAR);
  wc.title = std::string(TITLE);
  wc.url = std::string(BAR_PAGE);
  wc.width = BAR_WIDTH;
  wc.height = BAR_HEIGHT_CLOSED;
  wc.resizable = false;
  wc.decorations = false;
  wc.always_on_top = true;
  wc.all_desktops = true;
  wc.focus_on_show = false;
  if (primary) {
    wc.x = primary->x + (primary->width - BAR_WIDTH) / 2;
    wc.y = primary->y + BAR_TOP;
  }
  return wc;
}

namespace {
// The name of the viewer whose session runs now, none while no session runs.
std::optional<std::string> running_viewer(shell::App& app) {
  auto rs = app.state().get<RemoteState>();
  if (!rs) return std::nullopt;
  return rs->hosted.with([](std::optional<Hosted>& h) { return h ? std::optional(h->name) : std::nullopt; });
}

// On the main thread.
void show_bar(shell::App& app, bool show) {
  if (!show) {
    app.close_window(SESSION_BAR);
    return;
  }
  if (app.has_window(SESSION_BAR)) return;
  auto st = app.state().get<AppState>();
  // The bar shares the main window's store, so it speaks the language chosen there.
  if (app.create_window(session_bar_window(app.primary_monitor()), st ? st->webview_store : std::nullopt)) return;
  app.on_window_event(SESSION_BAR, keep_bar_on_close);
  // Made while the desktop is shown, it would stay off screen with nothing else saying who has the
  // computer.
  app.reveal_window(SESSION_BAR);
}
}  // namespace

bool keep_bar_on_close(shell::App& app, std::string_view, shell::WindowEvent ev) {
  const bool running = BACKGROUND_HOST.load() && running_viewer(app).has_value();
  if (ev == shell::WindowEvent::CloseRequested) return !running;
  // Made again once this window is wholly gone; the slot is read again then.
  if (running) session_changed(app);
  return true;
}

void session_bar(shell::App& app, bool show) {
  rt::post_main([&app, show] { show_bar(app, show); });
}

void session_bar_size(shell::App& app, bool open) {
  rt::post_main([&app, open] {
    app.resize_window(SESSION_BAR, BAR_WIDTH, open ? BAR_HEIGHT_OPEN : BAR_HEIGHT_CLOSED);
  });
}

shell::Menu remote_tray_menu(const std::optional<std::string>& viewer) {
  auto item = [](std::string id, std::string text, bool enabled) {
    shell::MenuItem m;
    m.id = std::move(id);
    m.text = std::move(text);
    m.enabled = enabled;
    return m;
  };
  shell::MenuItem separator;
  separator.separator = true;
  shell::Menu menu;
  // The viewer chose the name: its control characters must not reorder what is said of it.
  menu.push_back(item("status",
                      viewer ? "● " + sync_client::shown_name(*viewer) + " is connected to this computer"
                             : "Remote access is on",
                      false));
  menu.push_back(item("end", "End remote session", viewer.has_value()));
  menu.push_back(separator);
  menu.push_back(item("open", "Open Zavik Deck", true));
  // Both processes: the note says where remote access is turned off for good, Quit ends it now.
  menu.push_back(item("note", "Turn it off in Zavik Deck ▸ Settings ▸ Remote access", false));
  menu.push_back(item("quit", "Quit Zavik Deck (stops remote access)", true));
  return menu;
}

shell::TrayIcon remote_tray_icon(const std::optional<std::string>& viewer) {
  shell::TrayIcon icon;
  icon.id = std::string(TRAY_ID);
  icon.title = viewer ? "● Remote" : "";
  icon.tooltip = viewer ? "Zavik Deck: " + sync_client::shown_name(*viewer) + " is connected to this computer"
                        : "Zavik Deck: remote access is on";
  icon.menu = remote_tray_menu(viewer);
  return icon;
}

void show_remote_tray(shell::App& app, const std::optional<std::string>& viewer) {
  if (app.tray_exists(TRAY_ID)) app.tray_update(remote_tray_icon(viewer));
}

void session_changed(shell::App& app) {
  rt::post_main([&app] {
    auto viewer = running_viewer(app);
    show_remote_tray(app, viewer);
    if (BACKGROUND_HOST.load()) show_bar(app, viewer.has_value());
  });
}

void tray(shell::App& app, bool on) {
  rt::post_main([&app, on] {
    // It may come on while a session runs (unattended access turned on, hosting handed back): it
    // names that session, and its End ends it.
    if (app.tray_exists(TRAY_ID)) {
      app.tray_set_visible(TRAY_ID, on);
      if (on) show_remote_tray(app, running_viewer(app));
      return;
    }
    if (!on) return;
    app.tray_create(remote_tray_icon(running_viewer(app)), on_tray_menu);
  });
}

void on_tray_menu(shell::App& app, std::string_view item_id) {
  if (item_id == "end") {
    if (auto rs = app.state().get<RemoteState>()) remote::end_session(app, *rs, remote::ENDED_HERE);
  } else if (item_id == "open") {
    if (BACKGROUND_HOST.load())
      remote::open_window_app(app);
    else
      show_main(app);
  } else if (item_id == "quit") {
    app.exit(0);
  }
}

void show_main(shell::App& app) {
  if (!app.has_window("main")) return;
  app.show_window("main");
  app.focus_window("main");
}

}  // namespace zd::background
