// Native popup menus for the pages: `menu_popup` {items: [{id, text, enabled?} | {separator: true}]}
// shows a GTK menu at the pointer and answers the id of the chosen item, or null when the menu was
// dismissed. The page draws its own menu when this command is missing (the in-process backend).
#include <expected>

#include "base/json.h"
#include "shell/gtk/impl.h"

namespace zd::shell::gtk {

namespace {
constexpr const char* ITEM_ID_KEY = "zd-menu-id";

struct Popup {
  GtkApp::Impl* impl;
  std::shared_ptr<Resolver> resolver;
  std::optional<std::string> chosen;
};

void on_pick(GtkMenuItem* item, gpointer data) {
  static_cast<Popup*>(data)->chosen = static_cast<const char*>(g_object_get_data(G_OBJECT(item), ITEM_ID_KEY));
}

// A click deactivates the menu before it activates the item, so the answer waits for the next turn.
void on_deactivate(GtkMenuShell* menu, gpointer data) {
  auto* p = static_cast<Popup*>(data);
  post_to_main([p, menu] {
    p->resolver->resolve(p->chosen ? Json(*p->chosen) : Json());
    if (p->impl->open_popup == GTK_WIDGET(menu)) p->impl->open_popup = nullptr;
    gtk_widget_destroy(GTK_WIDGET(menu));
    delete p;
  });
}

struct Entry {
  bool separator = false;
  std::string id, text;
  bool enabled = true;
};

// The items as the page sent them, or the reason they are not a menu.
std::expected<std::vector<Entry>, std::string> read_items(const Json& args) {
  const Json* items = json::member(args, "items");
  if (!items || !items->is_array() || items->empty()) return std::unexpected("expected a non-empty array of items");
  std::vector<Entry> out;
  for (const Json& it : *items) {
    if (!it.is_object()) return std::unexpected("expected each item to be an object");
    Entry e;
    const Json* sep = json::member(it, "separator");
    if (sep && sep->is_boolean() && sep->get<bool>()) {
      e.separator = true;
      out.push_back(std::move(e));
      continue;
    }
    auto id = json::get_string(it, "id");
    auto text = json::get_string(it, "text");
    if (!id || id->empty() || !text) return std::unexpected("expected each item to have an id and a text");
    const Json* enabled = json::member(it, "enabled");
    if (enabled && !enabled->is_boolean() && !enabled->is_null()) return std::unexpected("expected enabled to be a boolean");
    e.id = *id;
    e.text = *text;
    e.enabled = !(enabled && enabled->is_boolean() && !enabled->get<bool>());
    out.push_back(std::move(e));
  }
  return out;
}
}  // namespace

bool GtkApp::Impl::popup_call(Call& call) {
  if (call.name != "menu_popup") return false;
  auto items = read_items(call.args);
  if (!items) return call.resolver->reject(invalid_args_text(call.name, "items", items.error())), true;
  WindowState* w = find(call.window);
  if (!w) return call.resolver->reject("the window of this menu is gone"), true;
  if (open_popup) gtk_menu_shell_cancel(GTK_MENU_SHELL(open_popup));  // one popup at a time

  GtkWidget* menu = gtk_menu_new();
  auto* p = new Popup{this, call.resolver, std::nullopt};
  for (const Entry& e : *items) {
    GtkWidget* mi;
    if (e.separator) {
      mi = gtk_separator_menu_item_new();
    } else {
      mi = gtk_menu_item_new_with_label(e.text.c_str());
      gtk_widget_set_sensitive(mi, e.enabled);
      g_object_set_data_full(G_OBJECT(mi), ITEM_ID_KEY, g_strdup(e.id.c_str()), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(on_pick), p);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_widget_show_all(menu);
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(w->view), nullptr);
  // A command carries no input event, so the menu gets one made from where the pointer is: GTK
  // needs its device and window to place the menu and take the pointer.
  GdkWindow* win = gtk_widget_get_window(GTK_WIDGET(w->view));
  GdkDevice* pointer = win ? gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(win))) : nullptr;
  if (win && pointer) {
    int x = 0, y = 0;
    gdk_window_get_device_position(win, pointer, &x, &y, nullptr);
    GdkEvent* ev = gdk_event_new(GDK_BUTTON_PRESS);
    ev->button.window = GDK_WINDOW(g_object_ref(win));
    ev->button.x = x;
    ev->button.y = y;
    ev->button.button = GDK_BUTTON_SECONDARY;
    ev->button.time = GDK_CURRENT_TIME;
    gdk_event_set_device(ev, pointer);
    gtk_menu_popup_at_pointer(GTK_MENU(menu), ev);
    gdk_event_free(ev);
  }
  if (!gtk_widget_get_visible(menu)) {
    // No pointer grab (no display focus): the page shows its own menu instead.
    gtk_widget_destroy(menu);
    delete p;
    return call.resolver->reject("the menu could not be shown"), true;
  }
  open_popup = menu;
  g_signal_connect(menu, "deactivate", G_CALLBACK(on_deactivate), p);
  return true;
}

// Test hook: chooses an item of the open popup (by id or by text) as a click would, or dismisses it
// (neither given).
bool GtkApp::Impl::automation_menu_pick(Call& call) {
  if (!open_popup) return call.resolver->reject("no menu is open"), true;
  auto id = json::get_string(call.args, "id");
  auto text = json::get_string(call.args, "text");
  GtkMenuShell* shell = GTK_MENU_SHELL(open_popup);
  if (!id && !text) {
    gtk_menu_shell_cancel(shell);
    return call.resolver->resolve(Json(true)), true;
  }
  GList* children = gtk_container_get_children(GTK_CONTAINER(open_popup));
  GtkWidget* found = nullptr;
  for (GList* c = children; c; c = c->next) {
    auto* key = static_cast<const char*>(g_object_get_data(G_OBJECT(c->data), ITEM_ID_KEY));
    if (!key) continue;
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(c->data));
    if (id ? *id == key : (label && *text == label)) found = GTK_WIDGET(c->data);
  }
  g_list_free(children);
  if (!found) return call.resolver->reject("no such item"), true;
  // What a click does: an insensitive item is not activated, the menu closes either way.
  const bool sensitive = gtk_widget_is_sensitive(found);
  if (sensitive)
    gtk_menu_shell_activate_item(shell, found, TRUE);
  else
    gtk_menu_shell_cancel(shell);
  return call.resolver->resolve(Json(sensitive)), true;
}

}  // namespace zd::shell::gtk
