#include "shell/gtk/gtk_app.h"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "base/json.h"
#include "rt/runtime.h"
#include "shell/gtk/gl.h"
#include "shell/gtk/impl.h"

namespace zd::shell::gtk {

namespace {
// The application's icon, from the embedded web files, for every window (and the desktop's
// switcher); none when the web build did not provide it.
void set_default_icons(const Assets& assets) {
  GList* icons = nullptr;
  for (std::string_view path : {"/icons/32x32.png", "/icons/128x128.png", "/icons/128x128@2x.png"}) {
    const EmbeddedFile* f = find_file(assets.files, path);
    auto bytes = f ? file_bytes(*f) : std::nullopt;
    if (!bytes) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) continue;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) icons = g_list_append(icons, g_object_ref(pb));
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  if (icons) gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

std::thread::id g_main_thread;

// The free area of the monitor a new window opens on: the one under the pointer, where desktops put
// new windows, else the primary one, else the first; 0 x 0 when none is known.
GdkRectangle opening_area() {
  GdkRectangle area{};
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return area;
  GdkMonitor* monitor = nullptr;
  if (GdkSeat* seat = gdk_display_get_default_seat(display))
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

void fix_size(GtkWindow* window, int width, int height) {
  GdkGeometry geo{};
  geo.min_width = geo.max_width = width;
  geo.min_height = geo.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &geo, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// A call that failed before reaching the dispatcher answers with this.
constexpr std::string_view MALFORMED_MESSAGE = "the message to the back end is not a command";

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  w->impl->handle_message(*w, value, reply);
  return TRUE;
}

// A whole number from an element of the page's message; anything else is not from our bridge.
std::optional<std::uint64_t> whole_number(JSCValue* v) {
  constexpr double LARGEST_EXACT = 9007199254740991.0;
  const double d = jsc_value_is_number(v) ? jsc_value_to_double(v) : -1;
  if (d < 0 || d > LARGEST_EXACT || d != std::floor(d)) return std::nullopt;
  return static_cast<std::uint64_t>(d);
}

std::optional<std::uint64_t> whole_number_at(JSCValue* array, unsigned index) {
  JSCValue* v = jsc_value_object_get_property_at_index(array, index);
  auto n = whole_number(v);
  g_object_unref(v);
  return n;
}

// An optional element of the page's message: false when it is there but not a whole number;
// `out` is left empty when it is absent.
bool optional_whole_number_at(JSCValue* array, unsigned index, std::optional<std::size_t>& out) {
  JSCValue* e = jsc_value_object_get_property_at_index(array, index);
  const bool ok = jsc_value_is_undefined(e) || (out = whole_number(e)).has_value();
  g_object_unref(e);
  return ok;
}

// The page reports channel bytes it has consumed: [channel id, byte count] or, asking for another
// window too, [channel id, byte count, window bytes (0: unchanged)], and a terminal its plain line
// feeds that scroll everything out: [channel id, byte count, window bytes, lines].
void on_ack(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  JSCValue* v = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_array(v)) return;
  auto channel = whole_number_at(v, 0);
  auto bytes = whole_number_at(v, 1);
  if (!channel || *channel == 0 || !bytes) return;
  std::optional<std::size_t> window, lines;
  if (!optional_whole_number_at(v, 2, window) || !optional_whole_number_at(v, 3, lines)) return;
  w->pipe->acknowledged(*channel, *bytes, window, lines);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (w->handler && !w->handler(w->impl->app, w->label, WindowEvent::CloseRequested)) return TRUE;
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  w->impl->destroyed(w);
}

void on_active(GObject* window, GParamSpec*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  w->impl->keyboard_moved(w->label, gtk_window_is_active(GTK_WINDOW(window)));
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  gtk_widget_destroy(w->window);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    w->pipe->page_changed();
    w->loaded = false;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    w->loaded = true;
    auto waiting = std::move(w->when_loaded);
    w->when_loaded.clear();
    for (auto& fn : waiting) fn();
  }
}

gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  std::fprintf(stderr, "the page of window %s stopped (%s)\n", w->label.c_str(),
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory" : "crashed");
  return FALSE;
}

// Only the embedded pages may be shown; links elsewhere do not navigate the window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string ours = std::string(ORIGIN) + "/";
  if (uri.starts_with(ours) || uri == ORIGIN || uri.starts_with("about:")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The page draws its own menus; the engine's menu stays for text fields and selections (copy, paste).
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  bool useful = webkit_hit_test_result_context_is_editable(hit) || webkit_hit_test_result_context_is_selection(hit);
  return useful ? FALSE : TRUE;
}

// A termination signal (kill, logout, a service stop) is the process's own decision to end, not a
// quit request that may be refused: it carries a code.
gboolean on_quit_signal(gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  impl->request_exit(0);
  return G_SOURCE_CONTINUE;
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  auto* w = impl->find("main");
  return w ? w->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  static_cast<GtkApp::Impl*>(data)->automation_started(session);
}
}  // namespace

void post_to_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

std::string js_string(std::string_view s) {
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool init(int& argc, char**& argv) {
  g_main_thread = std::this_thread::get_id();
  // GLib 2.74 can deadlock when a D-Bus connection on a GIO worker and WebKit on this thread
  // register these types at the same moment (seen as a hang at start-up); registering them here,
  // before any worker runs, leaves nothing to race for.
  g_type_ensure(G_TYPE_INET_SOCKET_ADDRESS);
  g_type_ensure(G_TYPE_PROXY_ADDRESS);
  if (!gtk_init_check(&argc, &argv)) return false;
  // F10 would open the menu bar instead of reaching a terminal program.
  g_object_set(gtk_settings_get_default(), "gtk-menu-bar-accel", "", nullptr);
  return true;
}

GtkApp::Impl::Impl(GtkApp& a, AppConfig c, Hooks h, Options o)
    : app(a), cfg(std::move(c)), hooks(std::move(h)), opts(std::move(o)) {
  csp = cfg.csp.empty() ? std::string() : cfg.csp + " " + std::string(ORIGIN);
  if (g_main_thread == std::thread::id()) g_main_thread = std::this_thread::get_id();
  main_thread = g_main_thread;
}

void GtkApp::Impl::now_or_later(std::function<void()> fn) {
  if (on_main())
    fn();
  else
    post_to_main(std::move(fn));
}

WindowState* GtkApp::Impl::find(std::string_view label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

WebKitWebContext* GtkApp::Impl::context_for(const std::optional<StoreId>& store) {
  if (auto it = contexts.find(store); it != contexts.end()) return it->second;
  StoreDirs dirs = opts.store_dirs ? opts.store_dirs(store) : StoreDirs{};
  WebKitWebsiteDataManager* data =
      dirs.data.empty() ? webkit_website_data_manager_new_ephemeral()
                        : webkit_website_data_manager_new("base-data-directory", dirs.data.c_str(),
                                                          "base-cache-directory", dirs.cache.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_scheme(ctx);
  // WebKit allows one automated context; it is the one the main window is made in.
  if (opts.automation && !automation_context_made) {
    automation_context_made = true;
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  contexts[store] = ctx;
  return ctx;
}

void GtkApp::Impl::automation_started(WebKitAutomationSession* session) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, cfg.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(cfg.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), this);
}

std::optional<std::string> GtkApp::Impl::create(const WindowConfig& wc, std::optional<StoreId> store) {
  if (wc.label.empty()) return "a window needs a label";
  if (windows.contains(wc.label)) return "a window labelled " + wc.label + " already exists";
  auto owned = std::make_unique<WindowState>();
  WindowState* w = owned.get();
  w->impl = this;
  w->label = wc.label;
  w->store = store;
  w->pipe = std::make_shared<Pipe>(post_to_main, std::string(BOOTSTRAP_JS));

  WebKitWebContext* ctx = context_for(store);
  w->content = webkit_user_content_manager_new();
  std::string boot = std::string(BOOTSTRAP_JS) + "window.__zd_label=" + js_string(wc.label) + ";";
  WebKitUserScript* script = webkit_user_script_new(boot.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, script);
  webkit_user_script_unref(script);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "zd", nullptr))
    return "the command bridge could not be set up";
  g_signal_connect(w->content, "script-message-with-reply-received::zd", G_CALLBACK(on_message), w);
  if (!webkit_user_content_manager_register_script_message_handler(w->content, "zdack"))
    return "the command bridge could not be set up";
  g_signal_connect(w->content, "script-message-received::zdack", G_CALLBACK(on_ack), w);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Compositing on a GL that runs on the processor (llvmpipe) costs the web process about 150 MB
  // and a core on every caret blink, for no clear gain in painting speed; paint without it there.
  // An explicit WEBKIT_DISABLE_COMPOSITING_MODE (either value) is WebKit's to honour.
  static const bool paint_without_gl =
      !std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") && software_gl_only(std::getenv("LIBGL_ALWAYS_SOFTWARE"));
  if (paint_without_gl)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (opts.automation) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  // Detached terminal windows, viewer windows and the session bar join the automation session too,
  // so whole-flow tests can reach them.
  const bool automated = opts.automation && (wc.label == "main" || wc.label == "sessionbar" ||
                                             wc.label.starts_with("detached-") || wc.label.starts_with("viewer-"));
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", w->content,
                                         "settings", settings, "is-controlled-by-automation", automated, nullptr));
  g_object_unref(settings);
  w->pipe->attach(w->view);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_pointer_press), w);
  attach_drop_target(*w);

  if (!icons_set) {
    set_default_icons(opts.assets);
    icons_set = true;
  }
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), (wc.title.empty() ? cfg.product_name : wc.title).c_str());
  // A window the user can resize opens no larger than the screen it opens on, so that none of it
  // (the session controls at its top, the status bar at its foot) lies past the screen's edge.
  WindowFit fit{wc.width, wc.height, wc.min_width, wc.min_height, false};
  if (wc.resizable) {
    GdkRectangle area = opening_area();
    fit = fit_window(wc, area.width, area.height);
  }
  gtk_window_set_default_size(GTK_WINDOW(w->window), fit.width, fit.height);
  if (fit.min_width > 0 || fit.min_height > 0) {
    GdkGeometry geo{};
    geo.min_width = fit.min_width;
    geo.min_height = fit.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &geo, GDK_HINT_MIN_SIZE);
  }
  // A desktop's frame comes on top of the size: a window that fills the screen is given all of it.
  if (fit.shrunk) gtk_window_maximize(GTK_WINDOW(w->window));
  // A window the user cannot resize is held by equal least and largest sizes rather than by GTK's
  // own flag, under which a window that grew never shrinks again when the program asks.
  w->fixed_size = !wc.resizable;
  if (w->fixed_size) fix_size(GTK_WINDOW(w->window), wc.width, wc.height);
  gtk_window_set_decorated(GTK_WINDOW(w->window), wc.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(w->window), wc.always_on_top);
  if (wc.all_desktops) gtk_window_stick(GTK_WINDOW(w->window));
  gtk_window_set_focus_on_map(GTK_WINDOW(w->window), wc.focus_on_show);
  if (wc.x && wc.y) gtk_window_move(GTK_WINDOW(w->window), *wc.x, *wc.y);
  gtk_window_set_role(GTK_WINDOW(w->window), wc.label.c_str());
  w->accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(w->window), w->accel);
  g_object_unref(w->accel);  // the window holds it
  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(w->window), w->box);
  gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(w->window, "notify::is-active", G_CALLBACK(on_active), w);

  windows[wc.label] = std::move(owned);
  {
    std::lock_guard l(m);
    pipes[wc.label] = w->pipe;
  }
  if (wc.label == "main") build_menubar(*w);

  std::string url = std::string(ORIGIN) + "/" + (wc.url.starts_with('/') ? wc.url.substr(1) : wc.url);
  webkit_web_view_load_uri(w->view, url.c_str());
  gtk_widget_show_all(w->box);
  if (wc.visible) gtk_widget_show(w->window);
  if (wc.focus_on_show) gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return std::nullopt;
}

void GtkApp::Impl::keyboard_moved(const std::string& label, bool here) {
  std::lock_guard l(m);
  if (here == (keyboard.label == label)) return;
  keyboard.label = here ? label : std::string();
  ++keyboard.changes;
}

gboolean on_pointer_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  w->impl->pointer_pressed(*w, *e);
  return FALSE;
}

void GtkApp::Impl::pointer_pressed(WindowState& w, const GdkEventButton& e) {
  // A double click comes as two presses and then one more event for the pair; the second press
  // lands where the first did, and the move the first asked for is what the person meant.
  if (e.type != GDK_BUTTON_PRESS) return;
  gint most_ms = 400, most_px = 5;
  g_object_get(gtk_widget_get_settings(w.window), "gtk-double-click-time", &most_ms, "gtk-double-click-distance", &most_px,
               nullptr);
  const auto& last = w.last_press;
  const bool again = last && last->button == e.button && e.time - last->time <= static_cast<guint32>(most_ms) &&
                     std::abs(e.x_root - last->x) <= most_px && std::abs(e.y_root - last->y) <= most_px;
  w.last_press = WindowState::Press{e.button, e.time, e.x_root, e.y_root};
  if (!again) pressed_in(w);
}

void GtkApp::Impl::pressed_in(const WindowState& w) {
  std::lock_guard l(m);
  ++keyboard.presses;
  if (keyboard.label != w.label) ++keyboard.presses_away;
}

void GtkApp::Impl::destroyed(WindowState* w) {
  // The handler still sees whether the window had the keyboard as it went.
  if (w->handler) w->handler(app, w->label, WindowEvent::Destroyed);
  keyboard_moved(w->label, false);
  w->pipe->close();
  g_signal_handlers_disconnect_by_data(w->content, w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_object_unref(w->content);
  std::string label = w->label;
  {
    std::lock_guard l(m);
    pipes.erase(label);
  }
  windows.erase(label);  // `w` is gone from here on
  // The last window closed is a request to quit that carries no code.
  if (windows.empty() && running && !quitting) post_to_main([this] { request_exit(std::nullopt); });
}

void GtkApp::Impl::handle_message(WindowState& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  // The reply objects are shared by the two answer roads; only one of them is ever taken.
  struct Reply {
    JSCContext* ctx;
    WebKitScriptMessageReply* reply;
    ~Reply() {
      // The last owner may be a resolver dropped on a worker thread; WebKit objects go on main.
      auto release = [r = reply, c = ctx] {
        webkit_script_message_reply_unref(r);
        g_object_unref(c);
      };
      if (on_main_thread())
        release();
      else
        post_to_main(release);
    }
  };
  auto target = std::make_shared<Reply>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                                        webkit_script_message_reply_ref(reply));
  auto send = [target](std::string text) {
    post_to_main([target, text = std::move(text)] {
      // Text, not an object: WebKit's conversion of a reply object does not keep the key order.
      JSCValue* result = jsc_value_new_string(target->ctx, text.c_str());
      webkit_script_message_reply_return_value(target->reply, result);
      if (result) g_object_unref(result);
    });
  };
  auto answer = [send](bool ok, Json v) {
    send((ok ? Json{{"ok", std::move(v)}} : Json{{"err", std::move(v)}}).dump(-1, ' ', false, Json::error_handler_t::replace));
  };
  auto ordered = [send](OJson v) {
    OJson wrapped;
    wrapped["ok"] = std::move(v);
    send(wrapped.dump(-1, ' ', false, OJson::error_handler_t::replace));
  };
  Call call;
  call.window = w.label;
  call.resolver = std::make_shared<Resolver>(answer, ordered);
  char* text = jsc_value_to_json(value, 0);
  auto msg = parse_strict(text ? text : "");
  g_free(text);
  const Json* cmd = msg && msg->is_object() ? json::member(*msg, "cmd") : nullptr;
  const Json* args = msg && msg->is_object() ? json::member(*msg, "args") : nullptr;
  if (!cmd || !cmd->is_string() || (args && !args->is_object() && !args->is_null())) {
    call.resolver->reject(std::string(MALFORMED_MESSAGE));
    return;
  }
  call.name = cmd->get<std::string>();
  call.args = args && args->is_object() ? *args : Json::object();
  call.channel = [pipe = std::weak_ptr<Pipe>(w.pipe), gen = w.pipe->generation()](std::uint64_t id) -> ChannelPtr {
    auto p = pipe.lock();
    if (id == 0 || !p) return nullptr;
    return std::make_shared<PipeChannel>(p, gen, id);
  };
  handle_call(std::move(call));
}

void GtkApp::Impl::handle_call(Call&& call) {
  if (opts.automation && call.name.starts_with("automation_") && cfg.allows(call.window, call.name)) {
    if (automation_call(call)) return;
  }
  if (cfg.allows(call.window, call.name) && (popup_call(call) || emit_call(call))) return;
  route_call(cfg, hooks.on_command, std::move(call));
}

// Pages talk to each other only through these; the back end's own events stay the back end's.
constexpr std::array<std::string_view, 3> PAGE_EVENTS = {"reattach", "user-activity", "open-here"};

bool GtkApp::Impl::emit_call(Call& call) {
  if (call.name != "event_emit") return false;
  auto event = json::get_string(call.args, "event");
  if (!event || std::find(PAGE_EVENTS.begin(), PAGE_EVENTS.end(), *event) == PAGE_EVENTS.end())
    return call.resolver->reject(invalid_args_text(call.name, "event", "expected \"reattach\", \"user-activity\" or \"open-here\"")), true;
  const Json* payload = json::member(call.args, "payload");
  app.emit(*event, payload ? *payload : Json());
  call.resolver->resolve(Json());
  return true;
}

void GtkApp::Impl::request_exit(std::optional<int> code) {
  if (quitting) return;
  bool proceed = hooks.on_run_event ? hooks.on_run_event(app, RunEvent::ExitRequested, code) : true;
  if (!proceed) return;
  exit_code = code.value_or(0);
  quitting = true;
  if (loop && g_main_loop_is_running(loop)) g_main_loop_quit(loop);
}

void GtkApp::Impl::close_all() {
  quitting = true;
  std::vector<GtkWidget*> tops;
  for (auto& [label, w] : windows) tops.push_back(w->window);
  for (auto* t : tops) gtk_widget_destroy(t);
}

GtkApp::GtkApp(AppConfig cfg, Hooks hooks, Options opts)
    : impl_(std::make_unique<Impl>(*this, std::move(cfg), std::move(hooks), std::move(opts))) {
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  rt::set_main_poster([](std::function<void()> fn) { post_to_main(std::move(fn)); });
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) impl_->signal_sources.push_back(g_unix_signal_add(sig, on_quit_signal, impl_.get()));
}

GtkApp::~GtkApp() {
  for (guint id : impl_->signal_sources) g_source_remove(id);
  impl_->close_all();
  rt::set_main_poster(nullptr);
  for (auto& [store, ctx] : impl_->contexts) g_object_unref(ctx);
  g_main_loop_unref(impl_->loop);
  if (impl_->instance) g_object_unref(impl_->instance);
}

int GtkApp::run() {
  if (impl_->register_instance() == InstanceRole::Second) return 0;
  if (impl_->hooks.setup) {
    if (auto err = impl_->hooks.setup(*this)) {
      std::fprintf(stderr, "%s\n", err->c_str());
      return 1;
    }
  }
  impl_->running = true;
  if (impl_->hooks.on_run_event) impl_->hooks.on_run_event(*this, RunEvent::Ready, std::nullopt);
  if (!impl_->quitting) g_main_loop_run(impl_->loop);
  impl_->running = false;
  // The windows leave the screen now: what the exit still has to end may take a while, and without
  // a flush the X server would see them go only when the process ends.
  for (auto& [label, w] : impl_->windows) gtk_widget_hide(w->window);
  gdk_display_flush(gdk_display_get_default());
  if (impl_->hooks.on_run_event) impl_->hooks.on_run_event(*this, RunEvent::Exit, impl_->exit_code);
  impl_->close_all();
  return impl_->exit_code.value_or(0);
}

const AppConfig& GtkApp::config() const { return impl_->cfg; }

void GtkApp::emit(std::string_view event, const OJson& payload) {
  std::vector<std::shared_ptr<Pipe>> all;
  {
    std::lock_guard l(impl_->m);
    for (auto& [label, p] : impl_->pipes) all.push_back(p);
  }
  for (auto& p : all) p->event(event, payload);
}

void GtkApp::emit_to(std::string_view label, std::string_view event, const OJson& payload) {
  std::shared_ptr<Pipe> p;
  {
    std::lock_guard l(impl_->m);
    if (auto it = impl_->pipes.find(label); it != impl_->pipes.end()) p = it->second;
  }
  if (p) p->event(event, payload);
}

std::optional<std::string> GtkApp::create_window(const WindowConfig& cfg,
                                                 std::optional<std::array<std::uint8_t, 16>> data_store_id) {
  if (impl_->on_main()) return impl_->create(cfg, data_store_id);
  // From another thread: made on the main loop, answered when it is done.
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = done->get_future();
  post_to_main([impl = impl_.get(), cfg, data_store_id, done] { done->set_value(impl->create(cfg, data_store_id)); });
  return answer.get();
}

bool GtkApp::has_window(std::string_view label) const {
  std::lock_guard l(impl_->m);
  return impl_->pipes.find(label) != impl_->pipes.end();
}

std::vector<std::string> GtkApp::window_labels() const {
  std::lock_guard l(impl_->m);
  std::vector<std::string> out;
  for (auto& [label, p] : impl_->pipes) out.push_back(label);
  return out;
}

void GtkApp::show_window(std::string_view label) {
  impl_->now_or_later([impl = impl_.get(), label = std::string(label)] {
    if (auto* w = impl->find(label)) {
      gtk_widget_show(w->window);
      gtk_window_deiconify(GTK_WINDOW(w->window));
    }
  });
}

namespace {
// While the window manager shows the desktop, every window is off screen without being minimised,
// and one mapped meanwhile stays off too: that mode is left, as its own key would, which moves no
// keyboard.
void leave_showing_desktop(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  if (!GDK_IS_X11_DISPLAY(display)) return;
  Display* xd = GDK_DISPLAY_XDISPLAY(display);
  const Window root = GDK_WINDOW_XID(gdk_screen_get_root_window(gtk_widget_get_screen(window)));
  const Atom showing = gdk_x11_get_xatom_by_name_for_display(display, "_NET_SHOWING_DESKTOP");
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(display);
  const int got = XGetWindowProperty(xd, root, showing, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(display);
  const bool on = got == Success && type == XA_CARDINAL && format == 32 && count == 1 &&
                  *reinterpret_cast<const long*>(data) != 0;
  if (data) XFree(data);
  if (!on) return;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = root;
  ev.xclient.message_type = showing;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 0;
  XSendEvent(xd, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(xd);
}
}  // namespace

void GtkApp::reveal_window(std::string_view label) {
  impl_->now_or_later([impl = impl_.get(), label = std::string(label)] {
    auto* w = impl->find(label);
    if (!w) return;
    GtkWindow* win = GTK_WINDOW(w->window);
    GdkWindow* gw = gtk_widget_get_window(w->window);
    const bool shown = gtk_widget_get_visible(w->window);
    const bool iconified = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
    leave_showing_desktop(w->window);
    if (shown && !iconified) {
      // Shown on another desktop is not in sight: it is moved to the person's, which asks for no
      // keyboard. A window on every desktop already is.
      if (gw && GDK_IS_X11_WINDOW(gw) && !(gdk_window_get_state(gw) & GDK_WINDOW_STATE_STICKY)) {
        const guint32 here = gdk_x11_screen_get_current_desktop(gdk_window_get_screen(gw));
        const guint32 there = gdk_x11_window_get_desktop(gw);
        if (there != here && there != 0xFFFFFFFFu) gdk_x11_window_move_to_current_desktop(gw);
      }
      return;
    }
    // A window manager hands the keyboard to a window un-minimised in place; a window mapped anew
    // with no user time is left without it. So a minimised one is withdrawn and mapped again.
    if (shown) gtk_widget_hide(w->window);
    gtk_window_deiconify(win);  // withdrawn: only forgets the minimised state
    const bool focus_on_map = gtk_window_get_focus_on_map(win);
    gtk_window_set_focus_on_map(win, FALSE);
    gtk_widget_show(w->window);
    gtk_window_set_focus_on_map(win, focus_on_map);
  });
}

void GtkApp::hide_window(std::string_view label) {
  impl_->now_or_later([impl = impl_.get(), label = std::string(label)] {
    if (auto* w = impl->find(label)) gtk_widget_hide(w->window);
  });
}

void GtkApp::minimize_window(std::string_view label) {
  impl_->now_or_later([impl = impl_.get(), label = std::string(label)] {
    if (auto* w = impl->find(label)) {
      gtk_widget_show(w->window);
      gtk_window_iconify(GTK_WINDOW(w->window));
    }
  });
}

void GtkApp::focus_window(std::string_view label) {
  impl_->now_or_later([impl = impl_.get(), label = std::string(label)] {
    if (auto* w = impl->find(label)) gtk_window_present(GTK_WINDOW(w->window));
  });
}

KeyboardAt GtkApp::keyboard_at() const {
  std::lock_guard l(impl_->m);
  return impl_->keyboard;
}

void GtkApp::close_window(std::string_view label) {
  impl_->now_or_later([impl = impl_.get(), label = std::string(label)] {
    if (auto* w = impl->find(label)) gtk_widget_destroy(w->window);
  });
}

void GtkApp::resize_window(std::string_view label, int width, int height) {
  impl_->now_or_later([impl = impl_.get(), label = std::string(label), width, height] {
    auto* w = impl->find(label);
    if (!w) return;
    if (w->fixed_size) fix_size(GTK_WINDOW(w->window), width, height);
    gtk_window_resize(GTK_WINDOW(w->window), width, height);
  });
}

std::optional<Monitor> GtkApp::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  // X servers without RandR outputs (Xvfb) name no primary; their only monitor is it.
  if (!monitor && display && gdk_display_get_n_monitors(display) == 1) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle geo{};
  gdk_monitor_get_geometry(monitor, &geo);
  return Monitor{geo.x, geo.y, geo.width, geo.height};
}

void GtkApp::set_menu(const Menu& menu) {
  impl_->now_or_later([impl = impl_.get(), menu] {
    impl->menu = menu;
    if (auto* w = impl->find("main")) impl->build_menubar(*w);
  });
}

void GtkApp::exit(std::optional<int> code) {
  impl_->now_or_later([impl = impl_.get(), code] { impl->request_exit(code); });
}

void GtkApp::on_window_event(std::string_view label, WindowEventHandler handler) {
  impl_->now_or_later([impl = impl_.get(), label = std::string(label), handler = std::move(handler)] {
    if (auto* w = impl->find(label)) w->handler = handler;
  });
}

}  // namespace zd::shell::gtk
