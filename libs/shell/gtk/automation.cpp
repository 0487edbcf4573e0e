// Test hooks of the --automation mode, answered by the shell itself: make the back end emit an
// event, pour bytes into a channel, echo a small write, and call a command from another window.
// Nothing here exists in a normal start.
#include <chrono>
#include <cstdio>

#include "base/json.h"
#include "shell/gtk/impl.h"

namespace zd::shell::gtk {

namespace {
constexpr std::uint64_t FLOOD_MAX_BYTES = 1ull << 30;
constexpr std::uint64_t FLOOD_MAX_CHUNK = 16ull << 20;
// Flood bytes follow the stream offset modulo a prime, so a lost, repeated or reordered chunk of
// any power-of-two size shows.
constexpr unsigned FLOOD_PATTERN_PERIOD = 251;

ChannelPtr channel_arg(Call& call, std::string_view key) {
  const Json* v = json::member(call.args, key);
  const Json* id = v && v->is_object() ? json::member(*v, "__channel__") : nullptr;
  auto n = id ? json::as_unsigned(*id, UINT64_MAX) : std::nullopt;
  return n && call.channel ? call.channel(*n) : nullptr;
}

// A paced flood waits for room before each chunk, as a terminal's reader thread does, and reports
// the most bytes it ever had unacknowledged by the page.
constexpr auto FLOOD_ROOM_WAIT = std::chrono::seconds{30};

void flood(ChannelPtr ch, std::uint64_t total, std::uint64_t chunk, bool paced, std::shared_ptr<Resolver> resolver) {
  auto start = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  std::size_t most_unacked = 0;
  while (sent < total) {
    if (paced && !ch->wait_room(FLOOD_ROOM_WAIT)) break;
    std::uint64_t n = std::min(chunk, total - sent);
    Bytes b(n);
    for (std::uint64_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((sent + i) % FLOOD_PATTERN_PERIOD);
    if (!ch->send(std::move(b))) break;
    sent += n;
    most_unacked = std::max(most_unacked, ch->unacknowledged());
  }
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  resolver->resolve(Json{{"sent", sent}, {"ms", ms}, {"most_unacked", most_unacked}});
}

void on_probe_answer(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<std::shared_ptr<Resolver>*>(data);
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
  if (v) {
    char* text = jsc_value_to_json(v, 0);
    auto answer = parse_strict(text ? text : "null");
    g_free(text);
    g_object_unref(v);
    (*call)->resolve(answer ? *answer : Json());
  } else {
    (*call)->reject(err ? err->message : "the probe window did not answer");
  }
  if (err) g_error_free(err);
  delete call;
  // The probe window goes once its answer is in; the view stays referenced until then.
  post_to_main([view = GTK_WIDGET(source)] {
    GtkWidget* top = gtk_widget_get_toplevel(view);
    if (GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
    g_object_unref(view);
  });
}
}  // namespace

bool GtkApp::Impl::automation_call(Call& call) {
  const std::string& name = call.name;
  if (name == "automation_emit") {
    auto event = json::get_string(call.args, "event");
    if (!event) return call.resolver->reject(invalid_args_text(name, "event", "expected a string")), true;
    const Json* payload = json::member(call.args, "payload");
    auto window = json::get_string(call.args, "window");
    if (window)
      app.emit_to(*window, *event, payload ? *payload : Json());
    else
      app.emit(*event, payload ? *payload : Json());
    call.resolver->resolve(Json());
    return true;
  }
  if (name == "automation_flood") {
    ChannelPtr ch = channel_arg(call, "onData");
    if (!ch) return call.resolver->reject(invalid_args_text(name, "onData", "expected a channel")), true;
    auto total = json::get_u64(call.args, "total");
    if (!total || *total > FLOOD_MAX_BYTES)
      return call.resolver->reject(invalid_args_text(name, "total", "expected at most 1 GiB")), true;
    auto chunk = json::get_u64(call.args, "chunk");
    if (!chunk || *chunk == 0 || *chunk > FLOOD_MAX_CHUNK)
      return call.resolver->reject(invalid_args_text(name, "chunk", "expected 1 byte to 16 MiB")), true;
    const Json* paced = json::member(call.args, "paced");
    if (paced && !paced->is_boolean() && !paced->is_null())
      return call.resolver->reject(invalid_args_text(name, "paced", "expected a boolean")), true;
    // Detached: it ends by itself once the bytes are sent, answering the call.
    std::thread(flood, ch, *total, *chunk, paced && paced->is_boolean() && paced->get<bool>(), call.resolver).detach();
    return true;
  }
  if (name == "automation_echo") {
    ChannelPtr ch = channel_arg(call, "onData");
    if (!ch) return call.resolver->reject(invalid_args_text(name, "onData", "expected a channel")), true;
    auto text = json::get_string(call.args, "text");
    if (!text) return call.resolver->reject(invalid_args_text(name, "text", "expected a string")), true;
    call.resolver->resolve(Json(ch->send(to_bytes(*text))));
    return true;
  }
  if (name == "automation_menu_pick") return automation_menu_pick(call);
  if (name == "automation_drop") return automation_drop(call);
  if (name == "automation_probe") {
    auto label = json::get_string(call.args, "label");
    if (!label) return call.resolver->reject(invalid_args_text(name, "label", "expected a string")), true;
    auto command = json::get_string(call.args, "command");
    if (!command) return call.resolver->reject(invalid_args_text(name, "command", "expected a string")), true;
    WindowState* caller = find(call.window);
    WindowConfig wc;
    wc.label = *label;
    wc.title = "probe";
    wc.url = "index.html";
    wc.width = 320;
    wc.height = 240;
    if (auto err = create(wc, caller ? caller->store : std::nullopt)) return call.resolver->reject(*err), true;
    WindowState* w = find(*label);
    w->when_loaded.push_back([view = w->view, resolver = call.resolver, command = *command] {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&b, "{sv}", "command", g_variant_new_string(command.c_str()));
      g_object_ref(view);
      webkit_web_view_call_async_javascript_function(
          view, "const r = await window.webkit.messageHandlers.zd.postMessage({cmd: command, args: {}});"
          "return typeof r === 'string' ? JSON.parse(r) : r;", -1,
          g_variant_builder_end(&b), nullptr, nullptr, nullptr, on_probe_answer,
          new std::shared_ptr<Resolver>(resolver));
    });
    return true;
  }
  return false;
}

}  // namespace zd::shell::gtk
