// The application id of a mode, and its registration on the session bus (used by GtkApp::run).
#include "shell/gtk/instance.h"

#include <gio/gio.h>

#include <cstdint>
#include <cstdio>

#include "shell/gtk/impl.h"

namespace zd::shell::gtk {

namespace {

constexpr std::uint32_t FNV_OFFSET = 2166136261U;
constexpr std::uint32_t FNV_PRIME = 16777619U;

void on_activate(GApplication*, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  if (impl->hooks.on_run_event) impl->hooks.on_run_event(impl->app, RunEvent::Reopen, std::nullopt);
}

}  // namespace

std::string instance_id(std::string_view identifier, std::string_view suffix,
                        const std::optional<std::filesystem::path>& data_dir) {
  std::string id = std::string(identifier) + std::string(suffix);
  if (!data_dir) return id;
  // The same folder named two ways (relative, with "..") is the same run.
  std::error_code ec;
  auto folder = std::filesystem::weakly_canonical(std::filesystem::absolute(*data_dir, ec), ec);
  if (ec) folder = data_dir->lexically_normal();
  std::uint32_t h = FNV_OFFSET;
  for (unsigned char b : folder.string()) h = (h ^ b) * FNV_PRIME;
  // An element of an id may not begin with a digit.
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", h);
  return id + ".d" + hex;
}

InstanceRole GtkApp::Impl::register_instance() {
  const std::string& id = opts.instance_id;
  if (id.empty() || !g_application_id_is_valid(id.c_str())) return InstanceRole::Alone;
  instance = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* err = nullptr;
  // Without a session bus GLib registers the application as a local one; any other failure (the
  // name is taken by a process that does not answer) also leaves this run on its own.
  if (!g_application_register(instance, nullptr, &err)) {
    g_clear_error(&err);
    return InstanceRole::Alone;
  }
  if (g_application_get_is_remote(instance)) {
    g_application_activate(instance);
    // The call is queued on the bus connection: it must be out before the process ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(instance))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return InstanceRole::Second;
  }
  g_signal_connect(instance, "activate", G_CALLBACK(on_activate), this);
  return InstanceRole::First;
}

}  // namespace zd::shell::gtk
