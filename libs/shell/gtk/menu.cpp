// The application menu as a GTK menu bar on the main window, and the items the shell serves itself
// ("shell:" ids). Only the shell's own items bind their keys (Quit, Full Screen); the other items
// show their chord, which the page handles itself, so that a key reaches one handler only. A bound
// key is taken before the page sees it, so none is one a terminal program reads: Quit is
// Ctrl+Shift+Q (Ctrl+Q is XON); Edit items carry none (Ctrl+C and Ctrl+V belong to the terminal).
#include <cstdio>

#include "shell/gtk/impl.h"

namespace zd::shell::gtk {

namespace {
struct Activation {
  WindowState* window;
  std::string id;
};

// "CmdOrCtrl+Shift+," -> "<Primary><Shift>comma"; empty when the text names no key.
std::string gtk_accelerator(std::string_view text) {
  std::string_view key = text;
  std::string_view rest;
  if (text.ends_with("++") || text == "+") {
    key = "+";
    rest = text.substr(0, text.size() >= 2 ? text.size() - 2 : 0);
  } else if (auto plus = text.rfind('+'); plus != std::string_view::npos) {
    key = text.substr(plus + 1);
    rest = text.substr(0, plus);
  }
  std::string out;
  while (!rest.empty()) {
    auto plus = rest.find('+');
    std::string_view part = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control" || part == "Cmd" ||
        part == "Command")
      out += "<Primary>";
    else if (part == "Shift")
      out += "<Shift>";
    else if (part == "Alt" || part == "Option")
      out += "<Alt>";
    else if (part == "Super" || part == "Meta")
      out += "<Super>";
    else
      return {};
  }
  if (key.size() == 1) {
    const char* name = gdk_keyval_name(gdk_keyval_to_lower(gdk_unicode_to_keyval(static_cast<unsigned char>(key[0]))));
    return name ? out + name : std::string();
  }
  return key.empty() ? std::string() : out + std::string(key);
}

void on_item(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  a->window->impl->menu_activated(a->window, a->id);
}

GtkWidget* build_menu(WindowState& w, const Menu& items);

GtkWidget* build_item(WindowState& w, const MenuItem& item) {
  if (item.separator) return gtk_separator_menu_item_new();
  GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
  if (!item.submenu.empty() || item.id.empty()) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(mi), build_menu(w, item.submenu));
    return mi;
  }
  g_signal_connect_data(
      mi, "activate", G_CALLBACK(on_item), new Activation{&w, item.id},
      [](gpointer p, GClosure*) { delete static_cast<Activation*>(p); }, GConnectFlags(0));
  if (!item.accelerator.empty()) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(gtk_accelerator(item.accelerator).c_str(), &key, &mods);
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(mi));
    if (key == 0)
      std::fprintf(stderr, "menu item %s: unknown accelerator %s\n", item.id.c_str(), item.accelerator.c_str());
    else if (item.id.starts_with("shell:"))
      gtk_widget_add_accelerator(mi, "activate", w.accel, key, mods, GTK_ACCEL_VISIBLE);
    else if (GTK_IS_ACCEL_LABEL(label))
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
  }
  return mi;
}

GtkWidget* build_menu(WindowState& w, const Menu& items) {
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), w.accel);
  for (const auto& item : items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_item(w, item));
  return menu;
}

void toggle_fullscreen(GtkWindow* win) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
  if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
    gtk_window_unfullscreen(win);
  else
    gtk_window_fullscreen(win);
}
}  // namespace

Menu default_menu(const AppConfig& cfg) {
  auto item = [](std::string id, std::string text, std::string accel = {}) {
    return MenuItem{std::move(id), std::move(text), std::move(accel), {}, false};
  };
  auto sub = [](std::string text, Menu items) { return MenuItem{"", std::move(text), "", std::move(items), false}; };
  MenuItem sep{"", "", "", {}, true};
  // The desktop's usual order: File, Edit, View, Window, Help; About under Help.
  return {
      sub("File", {item("shell:quit", "Quit", "Ctrl+Shift+Q")}),
      sub("Edit", {item("shell:undo", "Undo"), item("shell:redo", "Redo"), sep, item("shell:cut", "Cut"),
                   item("shell:copy", "Copy"), item("shell:paste", "Paste"), item("shell:select-all", "Select All")}),
      sub("View", {item("shell:fullscreen", "Full Screen", "F11")}),
      sub("Window", {item("shell:minimize", "Minimize"), item("shell:maximize", "Maximize"), sep,
                     item("shell:close-window", "Close Window")}),
      sub("Help", {item("shell:about", "About " + cfg.product_name)}),
  };
}

void GtkApp::Impl::build_menubar(WindowState& w) {
  if (w.menubar) {
    gtk_widget_destroy(w.menubar);
    w.menubar = nullptr;
  }
  if (menu.empty()) return;
  w.menubar = gtk_menu_bar_new();
  for (const auto& item : menu) gtk_menu_shell_append(GTK_MENU_SHELL(w.menubar), build_item(w, item));
  g_signal_connect(w.menubar, "button-press-event", G_CALLBACK(on_pointer_press), &w);
  gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
  gtk_widget_show_all(w.menubar);
}

void GtkApp::Impl::menu_activated(WindowState* w, const std::string& id) {
  // An item chosen from the menu bar (a tab opened, a dialog shown) takes the keys as a click in the
  // page does; the bar is no part of the page.
  pressed_in(*w);
  if (!id.starts_with("shell:")) {
    if (hooks.on_menu) hooks.on_menu(app, id);
    return;
  }
  GtkWindow* win = GTK_WINDOW(w->window);
  auto edit = [w](const char* command) { webkit_web_view_execute_editing_command(w->view, command); };
  if (id == "shell:about") {
    gtk_show_about_dialog(win, "program-name", cfg.product_name.c_str(), "version", cfg.version.c_str(), "comments",
                          cfg.description.c_str(), nullptr);
  } else if (id == "shell:quit") {
    request_exit(std::nullopt);
  } else if (id == "shell:undo") {
    edit(WEBKIT_EDITING_COMMAND_UNDO);
  } else if (id == "shell:redo") {
    edit(WEBKIT_EDITING_COMMAND_REDO);
  } else if (id == "shell:cut") {
    edit(WEBKIT_EDITING_COMMAND_CUT);
  } else if (id == "shell:copy") {
    edit(WEBKIT_EDITING_COMMAND_COPY);
  } else if (id == "shell:paste") {
    edit(WEBKIT_EDITING_COMMAND_PASTE);
  } else if (id == "shell:select-all") {
    edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
  } else if (id == "shell:fullscreen") {
    toggle_fullscreen(win);
  } else if (id == "shell:minimize") {
    gtk_window_iconify(win);
  } else if (id == "shell:maximize") {
    if (gtk_window_is_maximized(win))
      gtk_window_unmaximize(win);
    else
      gtk_window_maximize(win);
  } else if (id == "shell:close-window") {
    gtk_window_close(win);
  }
}

}  // namespace zd::shell::gtk
