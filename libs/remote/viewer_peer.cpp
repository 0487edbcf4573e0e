#include "remote/viewer_peer.h"

#include "remote/rtc_core.h"

#include <gst/app/gstappsink.h>

#include <cstring>
#include <map>

#include "base/json.h"
#include "remote/fingerprint.h"

namespace zd::remote {

std::string path_kind(const std::string& local_type, const std::string& remote_type) {
  if (local_type.empty() || remote_type.empty()) return {};
  if (local_type == "relay" || remote_type == "relay") return "relay";
  if (local_type == "host" && remote_type == "host") return "lan";
  return "internet";
}

struct ViewerCore final : rtc::Core, rtc::ChannelSink {
  ViewerCallbacks cb;
  GstWebRTCRTPTransceiver* trans = nullptr;
  GstWebRTCDataChannel* dc = nullptr;
  bool linked_video = false;
  bool answered = false;
  // Verdict on the host's certificate: unknown, bound, or cut (a mismatch: nothing more passes).
  enum class Cert { Unknown, Bound, Cut } cert = Cert::Unknown;
  bool channel_open = false;
  bool channel_ended = false;
  // Held while the channel's opening, messages and end are reported, to keep them in order.
  std::mutex report_m;

  ~ViewerCore() override {
    // Nothing of GStreamer's may call back into a core that is going.
    if (dc) rtc::unlisten(dc, this);
    disconnect();
    halt();
    if (dc) gst_object_unref(dc);
    if (trans) gst_object_unref(trans);
  }

  bool passing() {
    std::lock_guard l(m);
    return !closed && cert != Cert::Cut;
  }
  // The channel carries messages: open, not ended, and the host's certificate bound.
  bool sendable() {
    std::lock_guard l(m);
    return !closed && channel_open && !channel_ended && cert == Cert::Bound;
  }

  // Holds the certificate the host presented over DTLS against its answer's fingerprints; true
  // when it matches. Called once the transport is up.
  bool check_certificate() {
    {
      std::lock_guard l(m);
      if (cert == Cert::Bound) return true;
      if (cert == Cert::Cut || closed || !answered) return false;
    }
    bool ok = verify_peer_certificates(webrtc).has_value();
    {
      std::lock_guard l(m);
      if (cert == Cert::Unknown) cert = ok ? Cert::Bound : Cert::Cut;
      ok = cert == Cert::Bound;
      if (!ok) state = PeerState::Failed;
    }
    if (!ok) {
      if (cb.state) cb.state(PeerState::Failed);
      end_channel();
    }
    return ok;
  }

  void end_channel() {
    std::lock_guard r(report_m);
    bool report;
    {
      std::lock_guard l(m);
      report = channel_open && !channel_ended && !closed;
      channel_ended = true;
    }
    cv.notify_all();
    if (report && cb.channel) cb.channel(false);
  }

  void state_changed(PeerState s) override {
    if (s == PeerState::Connected && !check_certificate()) return;
    {
      std::lock_guard l(m);
      if (closed || cert == Cert::Cut) return;
      state = s;
    }
    if (cb.state) cb.state(s);
    if (s == PeerState::Failed || s == PeerState::Closed) end_channel();
  }
  // Reports the channel's opening once; called with `report_m` held, so no message is reported
  // before it, whichever of GStreamer's threads comes first.
  bool ensure_open() {
    {
      std::lock_guard l(m);
      if (closed || channel_ended) return false;
      if (channel_open) return true;
      channel_open = true;
    }
    if (cb.channel) cb.channel(true);
    return true;
  }
  void heard_open() override {
    // The channel rides on the same DTLS: its opening is the latest moment to check the host.
    if (!check_certificate()) return;
    std::lock_guard r(report_m);
    ensure_open();
  }
  void heard_close() override { end_channel(); }
  // A message can come before the channel's own opening signal: it opens the channel then.
  void heard_message(const std::uint8_t* p, std::size_t n) override {
    if (n > VIEWER_MESSAGE_LIMIT_BYTES || !passing()) return;
    if (!check_certificate()) return;
    std::lock_guard r(report_m);
    if (!ensure_open()) return;
    if (cb.message) cb.message(Bytes(p, p + n));
  }
  static GstFlowReturn on_sample(GstAppSink* sink, gpointer self) {
    auto* c = static_cast<ViewerCore*>(self);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    GstBuffer* buf = gst_sample_get_buffer(sample);
    bool bound;
    {
      std::lock_guard l(c->m);
      bound = c->cert == Cert::Bound && !c->closed;
    }
    GstMapInfo map;
    if (bound && buf && gst_buffer_map(buf, &map, GST_MAP_READ)) {
      Bytes unit(map.data, map.data + map.size);
      bool key = !GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
      gst_buffer_unmap(buf, &map);
      if (c->cb.video) c->cb.video(std::move(unit), key);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }
  // The host's track: RTP → access units in Annex B, SPS and PPS before every IDR.
  static void on_pad(GstElement*, GstPad* pad, gpointer self) {
    auto* c = Core::self<ViewerCore>(self);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    {
      std::lock_guard l(c->m);
      if (c->linked_video || c->closed) return;
      c->linked_video = true;
    }
    GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
    GstElement* parse = gst_element_factory_make("h264parse", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (!depay || !parse || !filter || !sink) {
      for (GstElement* e : {depay, parse, filter, sink})
        if (e) gst_object_unref(gst_object_ref_sink(e));
      return;
    }
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(depay), "request-keyframe"))
      g_object_set(depay, "request-keyframe", TRUE, nullptr);
    g_object_set(parse, "config-interval", -1, nullptr);
    GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    g_object_set(sink, "sync", FALSE, "max-buffers", VIEWER_VIDEO_QUEUE_UNITS, "drop", TRUE, nullptr);
    GstAppSinkCallbacks cbs{};
    cbs.new_sample = on_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cbs, c, nullptr);
    gst_bin_add_many(GST_BIN(c->pipeline), depay, parse, filter, sink, nullptr);
    gst_element_link_many(depay, parse, filter, sink, nullptr);
    for (GstElement* e : {depay, parse, filter, sink}) gst_element_sync_state_with_parent(e);
    GstPad* in = gst_element_get_static_pad(depay, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
  }
};

Result<std::shared_ptr<ViewerPeer>> ViewerPeer::create(ViewerOptions opt, ViewerCallbacks callbacks) {
  auto core = std::make_shared<ViewerCore>();
  core->cb = std::move(callbacks);
  if (!core->make_pipeline({opt.ice_servers, opt.bind, opt.relay_only}))
    return fail(Error::channel("the WebRTC elements of GStreamer are missing (webrtcbin)"));
  core->on("pad-added", G_CALLBACK(ViewerCore::on_pad));

  // One receive-only H.264 track; level 4.0 holds 1920 x 1080 at 30, and the host restates its own.
  GstCaps* caps = gst_caps_from_string(
      "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
      "packetization-mode=(string)1,profile-level-id=(string)42e028,level-asymmetry-allowed=(string)1,"
      "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true");
  g_signal_emit_by_name(core->webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                        &core->trans);
  gst_caps_unref(caps);
  if (!core->trans) return fail(Error::channel("the video track could not be added"));
  if (gst_element_set_state(core->pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    return fail(Error::channel("the WebRTC pipeline could not start"));

  GstStructure* dopts = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
  g_signal_emit_by_name(core->webrtc, "create-data-channel", "rc", dopts, &core->dc);
  gst_structure_free(dopts);
  if (!core->dc) return fail(Error::channel("the data channel could not be made"));
  rtc::listen(core->dc, core.get());
  if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return fail(Error::channel("the WebRTC pipeline could not start"));

  auto offer = core->create("offer");
  if (!offer) return fail(Error::channel(offer.error()));
  if (auto err = core->set_local(*offer)) return fail(Error::channel(*err));
  auto text = core->local_json(opt.gather_limit, "offer");
  if (!text) return fail(text.error());
  std::shared_ptr<ViewerPeer> peer(new ViewerPeer(std::move(core)));
  peer->offer_ = std::move(*text);
  return peer;
}

ViewerPeer::~ViewerPeer() { close(); }

Result<void> ViewerPeer::set_answer(std::string_view answer_json) {
  auto doc = parse_strict(answer_json);
  if (!doc) return fail(Error::channel(doc.error().message));
  auto type = json::get_string(*doc, "type");
  auto sdp_str = json::get_string(*doc, "sdp");
  if (!doc->is_object() || !type || !sdp_str || *type != "answer")
    return fail(Error::channel("the answer is not a session description of type answer"));
  // Without a fingerprint to hold it against, no certificate could ever be bound.
  bool usable = false;
  for (const Fingerprint& f : sdp_fingerprints(*sdp_str))
    usable = usable || ((f.algorithm == "sha-256" || f.algorithm == "sha-384" || f.algorithm == "sha-512") && !f.digest.empty());
  if (!usable) return fail(Error::channel("the answer names no usable certificate fingerprint"));
  {
    std::lock_guard l(core_->m);
    if (core_->closed) return fail(Error::channel("closed"));
    if (core_->answered) return fail(Error::channel("the answer was already given"));
    core_->answered = true;
  }
  GstSDPMessage* sdp = rtc::parse_sdp(*sdp_str);
  if (!sdp) return fail(Error::channel("the answer's SDP could not be read"));
  if (auto err = core_->set_remote(GST_WEBRTC_SDP_TYPE_ANSWER, sdp)) return fail(Error::channel(*err));
  return {};
}

Result<void> ViewerPeer::send(const Bytes& msg) {
  if (!core_->sendable()) return fail(Error::channel("the data channel is closed"));
  return rtc::send_data(core_->dc, msg);
}

Result<void> ViewerPeer::send_text(std::string_view text) {
  if (!core_->sendable()) return fail(Error::channel("the data channel is closed"));
  return rtc::send_string(core_->dc, text);
}

std::uint64_t ViewerPeer::buffered_amount() const {
  {
    std::lock_guard l(core_->m);
    if (core_->closed) return 0;
  }
  return rtc::buffered_amount(core_->dc);
}

PeerState ViewerPeer::state() const {
  std::lock_guard l(core_->m);
  return core_->closed ? PeerState::Closed : core_->state;
}

namespace {

struct StatsWalk {
  std::string selected;  // id of the selected pair, from the transport
  std::string pair_local, pair_remote;  // of the first succeeded and nominated pair
  std::map<std::string, std::string> candidate_type;  // candidate id → type
  std::map<std::string, std::pair<std::string, std::string>> pairs;  // pair id → local, remote ids
};

std::string str_field(const GstStructure* s, const char* name) {
  const gchar* v = gst_structure_get_string(s, name);
  return v ? v : "";
}

gboolean walk_stat(GQuark, const GValue* value, gpointer user) {
  auto* w = static_cast<StatsWalk*>(user);
  if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
  const GstStructure* s = gst_value_get_structure(value);
  GstWebRTCStatsType type;
  if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) return TRUE;
  std::string id = str_field(s, "id");
  switch (type) {
    case GST_WEBRTC_STATS_LOCAL_CANDIDATE:
    case GST_WEBRTC_STATS_REMOTE_CANDIDATE: w->candidate_type[id] = str_field(s, "candidate-type"); break;
    case GST_WEBRTC_STATS_CANDIDATE_PAIR: {
      std::string l = str_field(s, "local-candidate-id"), r = str_field(s, "remote-candidate-id");
      w->pairs[id] = {l, r};
      gboolean nominated = FALSE;
      gst_structure_get_boolean(s, "nominated", &nominated);
      if (w->pair_local.empty()) {
        w->pair_local = l;
        w->pair_remote = r;
      }
      break;
    }
    case GST_WEBRTC_STATS_TRANSPORT: {
      std::string sel = str_field(s, "selected-candidate-pair-id");
      if (!sel.empty()) w->selected = sel;
      break;
    }
    default: break;
  }
  return TRUE;
}

}  // namespace

std::string ViewerPeer::path() const {
  {
    std::lock_guard l(core_->m);
    if (core_->closed || core_->state != PeerState::Connected) return {};
  }
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(core_->webrtc, "get-stats", nullptr, p);
  std::string kind;
  if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) {
    if (const GstStructure* r = gst_promise_get_reply(p)) {
      StatsWalk w;
      gst_structure_foreach(r, walk_stat, &w);
      std::string l = w.pair_local, rr = w.pair_remote;
      if (auto it = w.pairs.find(w.selected); it != w.pairs.end()) std::tie(l, rr) = it->second;
      kind = path_kind(w.candidate_type[l], w.candidate_type[rr]);
    }
  }
  gst_promise_unref(p);
  return kind;
}

void ViewerPeer::close() {
  {
    std::lock_guard l(core_->m);
    if (core_->closed) return;
    core_->closed = true;
  }
  core_->cv.notify_all();
  if (core_->dc && rtc::ready_state(core_->dc) == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
    // The close travels over SCTP and tells the host at once; without it the host sees the
    // viewer go only when its silence watch gives up. A moment for it to leave, then the transport goes.
    gst_webrtc_data_channel_close(core_->dc);
    std::unique_lock l(core_->m);
    core_->cv.wait_for(l, rtc::CLOSE_GRACE, [&] { return core_->channel_ended; });
  }
  if (core_->pipeline) gst_element_set_state(core_->pipeline, GST_STATE_NULL);
}

}  // namespace zd::remote
