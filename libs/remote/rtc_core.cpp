#include "remote/rtc_core.h"

#include <cstdlib>

#include "base/json.h"

namespace zd::remote::rtc {

namespace {

PeerState state_of(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerState::Closed;
  }
  return PeerState::Unspecified;
}

// The reply of a finished promise: an error text when it carries one.
std::optional<std::string> promise_error(GstPromise* p) {
  if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return std::string("the WebRTC stack did not answer");
  const GstStructure* r = gst_promise_get_reply(p);
  if (r && gst_structure_has_field(r, "error")) {
    GError* e = nullptr;
    gst_structure_get(r, "error", G_TYPE_ERROR, &e, nullptr);
    std::string t = e && e->message ? e->message : "the WebRTC stack refused the description";
    if (e) g_error_free(e);
    return t;
  }
  return std::nullopt;
}

// Emits a description signal of webrtcbin and waits for its promise.
std::optional<std::string> apply(GstElement* webrtc, const char* signal, GstWebRTCSessionDescription* desc) {
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(webrtc, signal, desc, p);
  auto err = promise_error(p);
  gst_promise_unref(p);
  return err;
}

std::string uri_escaped(const std::string& v) {
  gchar* e = g_uri_escape_string(v.c_str(), nullptr, FALSE);
  std::string s = e ? e : "";
  g_free(e);
  return s;
}

// STUN and TURN servers in webrtcbin's address forms. TURN servers are only used with credentials,
// which go into the address's user part escaped: an "@", ":" or "/" in them would end it early.
void use_ice_servers(GstElement* webrtc, const std::vector<IceServer>& servers) {
  for (const IceServer& s : servers)
    for (const std::string& u : s.urls) {
      if (u.starts_with("stun:") && !u.starts_with("stun://")) {
        std::string url = "stun://" + u.substr(5);
        g_object_set(webrtc, "stun-server", url.c_str(), nullptr);
      } else if ((u.starts_with("turn:") || u.starts_with("turns:")) && !s.username.empty()) {
        auto colon = u.find(':');
        std::string url = u.substr(0, colon) + "://" + uri_escaped(s.username) + ":" + uri_escaped(s.credential) + "@" +
                          u.substr(colon + 1);
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", url.c_str(), &ok);
      }
    }
}

// Keeps ICE to the given "address[:port]" entries; a port pins the media port, and an address of
// every interface leaves discovery to ICE.
void bind_ice(GstElement* webrtc, const std::vector<std::string>& bind) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return;
  for (const std::string& a : bind) {
    auto colon = a.rfind(':');
    std::string host = colon == std::string::npos ? a : a.substr(0, colon);
    unsigned port = colon == std::string::npos ? 0 : static_cast<unsigned>(std::strtoul(a.c_str() + colon + 1, nullptr, 10));
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    if (port) g_object_set(ice, "min-rtp-port", port, "max-rtp-port", port, nullptr);
    if (host == "0.0.0.0" || host == "::" || host.empty()) continue;
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", host.c_str(), &ok);
  }
  gst_object_unref(ice);
}

void on_open(GstWebRTCDataChannel*, gpointer sink) { static_cast<ChannelSink*>(sink)->heard_open(); }
void on_close(GstWebRTCDataChannel*, gpointer sink) { static_cast<ChannelSink*>(sink)->heard_close(); }
void on_data(GstWebRTCDataChannel*, GBytes* data, gpointer sink) {
  gsize n = 0;
  auto* p = static_cast<const std::uint8_t*>(data ? g_bytes_get_data(data, &n) : nullptr);
  static_cast<ChannelSink*>(sink)->heard_message(p, p ? n : 0);
}
void on_string(GstWebRTCDataChannel*, gchar* str, gpointer sink) {
  std::string_view s = str ? str : "";
  static_cast<ChannelSink*>(sink)->heard_message(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The streaming threads of one pipeline. GStreamer's shared pool "joins" a task only by waiting for
// its function to return: the thread then goes back to GLib's pool, which may end it at any later
// moment, running its per-thread destructors (OpenSSL's among them) after the pipeline stopped, its
// owner went on, and even while the process exits. Here every task has a thread of its own, and a
// task's join is the thread's.
struct TaskThreads {
  GstTaskPool parent;
  GMutex m;
  GCond done_cv;
  GHashTable* live;  // GThread* -> Job*, the threads not joined yet
};
struct TaskThreadsClass {
  GstTaskPoolClass parent_class;
};

struct Job {
  GstTaskPoolFunction func;
  gpointer data;
  TaskThreads* pool;  // a reference, dropped by whoever joins the thread
  bool done = false;
};

G_DEFINE_TYPE(TaskThreads, task_threads, GST_TYPE_TASK_POOL)

gpointer run_job(gpointer p) {
  auto* j = static_cast<Job*>(p);
  j->func(j->data);
  g_mutex_lock(&j->pool->m);
  j->done = true;
  g_cond_broadcast(&j->pool->done_cv);
  g_mutex_unlock(&j->pool->m);
  return nullptr;
}

gpointer pool_push(GstTaskPool* p, GstTaskPoolFunction func, gpointer data, GError** error) {
  auto* self = reinterpret_cast<TaskThreads*>(p);
  auto* j = new Job{func, data, self};
  gst_object_ref(self);
  g_mutex_lock(&self->m);
  GThread* t = g_thread_try_new("gst-task", run_job, j, error);
  if (t) g_hash_table_insert(self->live, t, j);
  g_mutex_unlock(&self->m);
  if (!t) {
    gst_object_unref(self);
    delete j;
  }
  return t;
}

void join_job(GThread* t, Job* j) {
  g_thread_join(t);
  gst_object_unref(j->pool);
  delete j;
}

void pool_join(GstTaskPool* p, gpointer id) {
  auto* self = reinterpret_cast<TaskThreads*>(p);
  auto* t = static_cast<GThread*>(id);
  g_mutex_lock(&self->m);
  auto* j = static_cast<Job*>(g_hash_table_lookup(self->live, t));
  if (j) g_hash_table_remove(self->live, t);
  g_mutex_unlock(&self->m);
  if (j) join_job(t, j);  // else `finish` joined it already
}

// Joins every thread whose task has ended, also those no join asked for (a task started again
// without one); waits at most `limit` for the others, which are left to their own joins.
void finish(TaskThreads* self, Clock::duration limit) {
  gint64 deadline = g_get_monotonic_time() + std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  std::vector<std::pair<GThread*, Job*>> ended;
  g_mutex_lock(&self->m);
  for (;;) {
    bool running = false;
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, self->live);
    while (g_hash_table_iter_next(&it, &k, &v)) {
      if (static_cast<Job*>(v)->done) {
        ended.emplace_back(static_cast<GThread*>(k), static_cast<Job*>(v));
        g_hash_table_iter_remove(&it);
      } else {
        running = true;
      }
    }
    if (!running || !g_cond_wait_until(&self->done_cv, &self->m, deadline)) break;
  }
  g_mutex_unlock(&self->m);
  for (auto& [t, j] : ended) join_job(t, j);
}

void task_threads_init(TaskThreads* self) {
  g_mutex_init(&self->m);
  g_cond_init(&self->done_cv);
  self->live = g_hash_table_new(g_direct_hash, g_direct_equal);
}

void task_threads_finalize(GObject* o) {
  auto* self = reinterpret_cast<TaskThreads*>(o);
  // Every thread holds a reference: none is left here.
  g_hash_table_unref(self->live);
  g_cond_clear(&self->done_cv);
  g_mutex_clear(&self->m);
  G_OBJECT_CLASS(task_threads_parent_class)->finalize(o);
}

void task_threads_class_init(TaskThreadsClass* k) {
  G_OBJECT_CLASS(k)->finalize = task_threads_finalize;
  GST_TASK_POOL_CLASS(k)->prepare = [](GstTaskPool*, GError**) {};
  GST_TASK_POOL_CLASS(k)->cleanup = [](GstTaskPool*) {};
  GST_TASK_POOL_CLASS(k)->push = pool_push;
  GST_TASK_POOL_CLASS(k)->join = pool_join;
}

// Nobody runs a main loop for the bus: its messages are dropped as they come, once every new
// streaming task was given the pipeline's own threads.
GstBusSyncReply on_bus(GstBus*, GstMessage* msg, gpointer pool) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_STREAM_STATUS) {
    GstStreamStatusType type;
    GstElement* owner = nullptr;
    gst_message_parse_stream_status(msg, &type, &owner);
    const GValue* v = gst_message_get_stream_status_object(msg);
    if (type == GST_STREAM_STATUS_TYPE_CREATE && v && G_VALUE_HOLDS(v, GST_TYPE_TASK))
      gst_task_set_pool(GST_TASK(g_value_get_object(v)), GST_TASK_POOL(pool));
  }
  gst_message_unref(msg);  // a dropped message is the handler's to release
  return GST_BUS_DROP;
}

Result<void> sent(gboolean ok, GError* e) {
  if (ok) return {};
  std::string t = e && e->message ? e->message : "the message could not be sent";
  if (e) g_error_free(e);
  return fail(Error::channel(t));
}

}  // namespace

void init_gst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

void listen(GstWebRTCDataChannel* dc, ChannelSink* sink) {
  g_signal_connect(dc, "on-open", G_CALLBACK(on_open), sink);
  g_signal_connect(dc, "on-close", G_CALLBACK(on_close), sink);
  g_signal_connect(dc, "on-message-data", G_CALLBACK(on_data), sink);
  g_signal_connect(dc, "on-message-string", G_CALLBACK(on_string), sink);
}

void unlisten(GstWebRTCDataChannel* dc, ChannelSink* sink) { g_signal_handlers_disconnect_by_data(dc, sink); }

GstWebRTCDataChannelState ready_state(GstWebRTCDataChannel* dc) {
  GstWebRTCDataChannelState rs;
  g_object_get(dc, "ready-state", &rs, nullptr);
  return rs;
}

Result<void> send_data(GstWebRTCDataChannel* dc, const Bytes& msg) {
  GBytes* b = g_bytes_new(msg.data(), msg.size());
  GError* e = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_data_full(dc, b, &e);
  g_bytes_unref(b);
  return sent(ok, e);
}

Result<void> send_string(GstWebRTCDataChannel* dc, std::string_view text) {
  std::string s(text);
  GError* e = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_string_full(dc, s.c_str(), &e);
  return sent(ok, e);
}

std::uint64_t buffered_amount(GstWebRTCDataChannel* dc) {
  guint64 n = 0;
  g_object_get(dc, "buffered-amount", &n, nullptr);
  return n;
}

GstSDPMessage* parse_sdp(std::string_view text) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()), sdp) !=
      GST_SDP_OK) {
    gst_sdp_message_free(sdp);
    return nullptr;
  }
  return sdp;
}

bool Core::make_pipeline(const Setup& setup) {
  init_gst();
  pipeline = gst_pipeline_new(nullptr);
  webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipeline || !webrtc) {
    if (webrtc) gst_object_unref(gst_object_ref_sink(webrtc));
    webrtc = nullptr;
    return false;
  }
  gst_bin_add(GST_BIN(pipeline), webrtc);
  tasks = GST_TASK_POOL(g_object_new(task_threads_get_type(), nullptr));
  gst_object_ref_sink(tasks);
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, on_bus, gst_object_ref(tasks), gst_object_unref);
  gst_object_unref(bus);
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (setup.relay_only) g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  use_ice_servers(webrtc, setup.ice_servers);
  bind_ice(webrtc, setup.bind);
  on("notify::ice-gathering-state", G_CALLBACK(on_gathering));
  on("notify::connection-state", G_CALLBACK(on_state));
  return true;
}

void Core::on(const char* signal, GCallback handler) { g_signal_connect(webrtc, signal, handler, this); }

void Core::on_gathering(GstElement* w, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState s;
  g_object_get(w, "ice-gathering-state", &s, nullptr);
  if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  auto* c = self<Core>(data);
  {
    std::lock_guard l(c->m);
    c->gathered = true;
  }
  c->cv.notify_all();
}

void Core::on_state(GstElement* w, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState s;
  g_object_get(w, "connection-state", &s, nullptr);
  self<Core>(data)->state_changed(state_of(s));
}

std::optional<std::string> Core::set_remote(GstWebRTCSDPType type, GstSDPMessage* sdp) {
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, sdp);
  auto err = apply(webrtc, "set-remote-description", desc);
  gst_webrtc_session_description_free(desc);
  return err;
}

std::expected<GstWebRTCSessionDescription*, std::string> Core::create(const char* kind) {
  GstPromise* p = gst_promise_new();
  std::string signal = std::string("create-") + kind;
  g_signal_emit_by_name(webrtc, signal.c_str(), nullptr, p);
  auto err = promise_error(p);
  GstWebRTCSessionDescription* desc = nullptr;
  if (!err) {
    const GstStructure* r = gst_promise_get_reply(p);
    if (r) gst_structure_get(r, kind, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    if (!desc) err = std::string("no ") + kind + " could be created";
  }
  gst_promise_unref(p);
  if (err) return std::unexpected(std::move(*err));
  return desc;
}

std::optional<std::string> Core::set_local(GstWebRTCSessionDescription* desc) {
  auto err = apply(webrtc, "set-local-description", desc);
  gst_webrtc_session_description_free(desc);
  return err;
}

Result<std::string> Core::local_json(Clock::duration limit, const char* kind) {
  {
    std::unique_lock l(m);
    cv.wait_for(l, limit, [&] { return gathered; });
  }
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(webrtc, "local-description", &local, nullptr);
  if (!local) return fail(Error::channel("no local description"));
  gchar* text = gst_sdp_message_as_text(local->sdp);
  Json j = Json::object();
  j["type"] = kind;
  j["sdp"] = text ? text : "";
  g_free(text);
  gst_webrtc_session_description_free(local);
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return fail(Error::channel(e.what()));
  }
}

void Core::halt() {
  if (pipeline) gst_element_set_state(pipeline, GST_STATE_NULL);
  if (tasks) finish(reinterpret_cast<TaskThreads*>(tasks), std::chrono::seconds(5));
  disconnect();
}

void Core::disconnect() {
  if (webrtc) g_signal_handlers_disconnect_by_data(webrtc, this);
}

Core::~Core() {
  halt();
  if (pipeline) gst_object_unref(pipeline);
  if (tasks) gst_object_unref(tasks);
}

}  // namespace zd::remote::rtc
