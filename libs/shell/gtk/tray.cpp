// Tray icons as status-notifier items (Ayatana AppIndicator). The desktop's status area is asked
// for first, without waiting on the main loop: a desktop without one (no session bus, or nobody
// owning the watcher's name) gets one line on standard error and an icon that is never shown.
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/fsutil.h"
#include "shell/gtk/impl.h"

namespace zd::shell::gtk {

namespace {
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
// A session bus that does not answer NameHasOwner within this long counts as no status area.
constexpr gint WATCHER_QUERY_TIMEOUT_MS = 2000;

struct Activation {
  std::weak_ptr<TrayState> tray;
  std::string id;
};
}  // namespace

struct TrayState {
  GtkApp::Impl* impl = nullptr;
  TrayIcon icon;
  TrayHandler handler;
  bool visible = true;
  AppIndicator* indicator = nullptr;  // made once the status area answered
  GtkWidget* menu = nullptr;          // our reference
  GCancellable* cancel = g_cancellable_new();

  ~TrayState() {
    g_cancellable_cancel(cancel);
    g_object_unref(cancel);
    if (indicator) g_object_unref(indicator);
    if (menu) g_object_unref(menu);
  }
};

namespace {
void on_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  auto t = a->tray.lock();
  if (!t || !t->handler) return;
  // The handler may replace this very menu; it runs after the activation has finished.
  post_to_main([t, id = a->id] { t->handler(t->impl->app, id); });
}

GtkWidget* build_menu(const std::shared_ptr<TrayState>& t, const Menu& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& item : items) {
    GtkWidget* mi =
        item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    if (!item.separator) {
      gtk_widget_set_sensitive(mi, item.enabled);
      if (!item.submenu.empty()) gtk_menu_item_set_submenu(GTK_MENU_ITEM(mi), build_menu(t, item.submenu));
      if (!item.id.empty())
        g_signal_connect_data(
            mi, "activate", G_CALLBACK(on_activate), new Activation{t, item.id},
            [](gpointer p, GClosure*) { delete static_cast<Activation*>(p); }, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_widget_show_all(menu);
  return menu;
}

void apply(const std::shared_ptr<TrayState>& t) {
  if (!t->indicator) return;
  GtkWidget* menu = build_menu(t, t->icon.menu);
  g_object_ref_sink(menu);
  app_indicator_set_menu(t->indicator, GTK_MENU(menu));
  if (t->menu) g_object_unref(t->menu);
  t->menu = menu;
  app_indicator_set_title(t->indicator, t->icon.tooltip.c_str());
  app_indicator_set_label(t->indicator, t->icon.title.c_str(), t->icon.title.c_str());
  app_indicator_set_status(t->indicator,
                           t->visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

// The application's icon as a file in the user's runtime folder: status areas load icons by name.
std::optional<std::filesystem::path> icon_folder(const Assets& assets, const std::string& name) {
  const EmbeddedFile* f = find_file(assets.files, "/icons/32x32.png");
  auto bytes = f ? file_bytes(*f) : std::nullopt;
  if (!bytes) return std::nullopt;
  std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / (name + "-tray");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!zd::write_secret_file(dir / (name + ".png"), zd::as_bytes(*bytes))) return std::nullopt;
  return dir;
}

void make_indicator(const std::shared_ptr<TrayState>& t) {
  const std::string name =
      t->impl->cfg.identifier.empty() ? std::string("zavikterm") : t->impl->cfg.identifier;
  auto folder = icon_folder(t->impl->opts.assets, name);
  t->indicator = app_indicator_new(t->icon.id.c_str(), folder ? name.c_str() : "network-server",
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (folder) app_indicator_set_icon_theme_path(t->indicator, folder->c_str());
  apply(t);
}

void on_watcher_answer(GObject* source, GAsyncResult* res, gpointer data) {
  auto* weak = static_cast<std::weak_ptr<TrayState>*>(data);
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  auto t = weak->lock();
  delete weak;
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  const bool cancelled = err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (err) g_error_free(err);
  if (!t || cancelled) return;
  if (!owned) {
    std::fprintf(stderr, "tray: the desktop has no status area (nobody owns %s), so no tray icon\n",
                 WATCHER_NAME);
    return;
  }
  make_indicator(t);
}

void on_bus(GObject*, GAsyncResult* res, gpointer data) {
  auto* weak = static_cast<std::weak_ptr<TrayState>*>(data);
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_finish(res, &err);
  auto t = weak->lock();
  if (!bus || !t) {
    if (t && err)
      std::fprintf(stderr, "tray: the session bus cannot be reached (%s), so no tray icon\n", err->message);
    if (err) g_error_free(err);
    if (bus) g_object_unref(bus);
    delete weak;
    return;
  }
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", WATCHER_NAME), G_VARIANT_TYPE("(b)"),
                         G_DBUS_CALL_FLAGS_NONE, WATCHER_QUERY_TIMEOUT_MS, t->cancel, on_watcher_answer,
                         weak);
  g_object_unref(bus);
}
}  // namespace

bool GtkApp::tray_exists(std::string_view id) const { return impl_->trays.find(id) != impl_->trays.end(); }

void GtkApp::tray_create(const TrayIcon& icon, TrayHandler handler) {
  if (impl_->trays.find(icon.id) != impl_->trays.end()) return;
  auto t = std::make_shared<TrayState>();
  t->impl = impl_.get();
  t->icon = icon;
  t->handler = std::move(handler);
  impl_->trays[icon.id] = t;
  // Without a bus address GLib would start a bus of its own for the display; there is no tray then.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) {
    std::fprintf(stderr, "tray: no session bus (DBUS_SESSION_BUS_ADDRESS is not set), so no tray icon\n");
    return;
  }
  g_bus_get(G_BUS_TYPE_SESSION, t->cancel, on_bus, new std::weak_ptr<TrayState>(t));
}

void GtkApp::tray_update(const TrayIcon& icon) {
  auto it = impl_->trays.find(icon.id);
  if (it == impl_->trays.end()) return;
  it->second->icon = icon;
  apply(it->second);
}

void GtkApp::tray_set_visible(std::string_view id, bool visible) {
  auto it = impl_->trays.find(id);
  if (it == impl_->trays.end()) return;
  it->second->visible = visible;
  if (it->second->indicator)
    app_indicator_set_status(it->second->indicator,
                             visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

bool GtkApp::tray_shown(std::string_view id) const {
  auto it = impl_->trays.find(id);
  return it != impl_->trays.end() && it->second->visible && it->second->indicator;
}

}  // namespace zd::shell::gtk
