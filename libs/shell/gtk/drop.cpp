#include "shell/gtk/drop.h"

#include "base/unicode.h"
#include "shell/gtk/impl.h"

namespace zd::shell::gtk {

std::vector<std::string> local_paths_of(std::string_view uri_list) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < uri_list.size()) {
    std::size_t end = uri_list.find('\n', at);
    if (end == std::string_view::npos) end = uri_list.size();
    std::string line(uri_list.substr(at, end - at));
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(line.c_str(), &host, nullptr);
    // Another machine's file: URI names nothing here.
    const bool here = !host || !*host || std::string_view(host) == "localhost";
    if (path && here) out.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return out;
}

OJson file_drop_payload(std::string_view type, double x, double y, const std::vector<std::string>& paths) {
  OJson j;
  j["type"] = type;
  j["x"] = x;
  j["y"] = y;
  // A file's name is bytes and need not be UTF-8: the page gets each path in the escaped form that
  // commands read back to the same bytes.
  OJson list = OJson::array();
  for (const std::string& p : paths) list.push_back(unicode::escape_raw(p));
  j["paths"] = std::move(list);
  return j;
}

namespace {
constexpr const char* URI_LIST = "text/uri-list";

// Ours: a drag from another program that offers a URI list. Drags inside the page stay WebKit's.
bool ours(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context)) return false;
  GdkAtom want = gdk_atom_intern_static_string(URI_LIST);
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == want) return true;
  return false;
}

void tell(WindowState* w, std::string_view type, int x, int y, const std::vector<std::string>& paths = {}) {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->view));
  if (type == "drop") w->impl->app.note_drop(w->label, paths);
  w->impl->app.emit_to(w->label, FILE_DROP_EVENT, file_drop_payload(type, double(x) * scale, double(y) * scale, paths));
}

gboolean on_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  if (!ours(context)) return FALSE;
  auto* w = static_cast<WindowState*>(data);
  if (!w->dragging) {
    w->dragging = true;
    tell(w, "enter", x, y);
  }
  tell(w, "over", x, y);
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (!w->dragging) return;
  w->dragging = false;
  tell(w, "leave", w->drop_x, w->drop_y);
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  if (!ours(context)) return FALSE;
  auto* w = static_cast<WindowState*>(data);
  w->awaiting_drop = true;
  w->drop_x = x;
  w->drop_y = y;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(URI_LIST), time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* sel, guint, guint time, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (!w->awaiting_drop) return;
  w->awaiting_drop = false;
  w->dragging = false;
  const guchar* bytes = gtk_selection_data_get_data(sel);
  const gint n = gtk_selection_data_get_length(sel);
  std::string text = bytes && n > 0 ? std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n)) : std::string();
  tell(w, "drop", w->drop_x, w->drop_y, local_paths_of(text));
  gtk_drag_finish(context, TRUE, FALSE, time);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
}
}  // namespace

void attach_drop_target(WindowState& w) {
  GtkWidget* view = GTK_WIDGET(w.view);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), &w);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), &w);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), &w);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), &w);
}

// Test hook: what a drop of `uris` (a text/uri-list) at x, y (page pixels) would tell the page.
bool GtkApp::Impl::automation_drop(Call& call) {
  auto uris = json::get_string(call.args, "uris");
  if (!uris) return call.resolver->reject(invalid_args_text(call.name, "uris", "expected a string")), true;
  auto x = json::member(call.args, "x");
  auto y = json::member(call.args, "y");
  if (!x || !x->is_number() || !y || !y->is_number())
    return call.resolver->reject(invalid_args_text(call.name, "x", "expected numbers x and y")), true;
  auto window = json::get_string(call.args, "window");
  WindowState* w = find(window ? *window : call.window);
  if (!w) return call.resolver->reject("no such window"), true;
  const int px = static_cast<int>(x->get<double>()), py = static_cast<int>(y->get<double>());
  auto paths = local_paths_of(*uris);
  tell(w, "enter", px, py);
  tell(w, "over", px, py);
  tell(w, "drop", px, py, paths);
  Json answered = Json::array();
  for (const std::string& p : paths) answered.push_back(unicode::escape_raw(p));
  call.resolver->resolve(std::move(answered));
  return true;
}

}  // namespace zd::shell::gtk
