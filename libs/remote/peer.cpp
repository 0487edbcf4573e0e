#include "remote/peer.h"

#include "remote/rtc_core.h"

#include <gst/app/gstappsrc.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

#include "base/json.h"
#include "remote/fingerprint.h"
#include "rt/sync.h"
#include "screen/encoder.h"

namespace zd::remote {

namespace {

using rtc::Clock;
constexpr auto FOREVER = std::chrono::hours(24 * 365);
// What the viewer may have sent that the session has not taken yet. SCTP hands over everything
// it receives, so past this the channel ends instead of growing; each message also counts a
// fixed cost, so that a flood of empty ones is bounded too.
constexpr std::size_t INCOMING_LIMIT_BYTES = 16 << 20;
constexpr std::size_t MESSAGE_COST_BYTES = 64;
// Encoded video waiting to be packetised and sent: a few seconds at the highest bit rate.
constexpr std::size_t VIDEO_QUEUE_BYTES = 8 << 20;
// Channels the viewer may open beside the session's own. Each is closed unheard, but the stack
// keeps threads for every stream it saw until the peer ends, so past these the viewer is
// misbehaving and the peer ends.
constexpr int EXTRA_CHANNELS_MAX = 8;
constexpr std::string_view SENT_TOO_MUCH = "the viewer sent more than this computer could take in";
constexpr std::string_view TOO_MANY_CHANNELS = "the viewer opened more data channels than a session uses";

// The payload types of H.264 with packetization mode 1 in an active video section; empty when the
// negotiation left none.
std::vector<int> h264_payloads(const GstSDPMessage* sdp) {
  std::vector<int> out;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
    if (std::strcmp(gst_sdp_media_get_media(m), "video") != 0 || gst_sdp_media_get_port(m) == 0) continue;
    if (gst_sdp_media_get_attribute_val(m, "inactive") || gst_sdp_media_get_attribute_val(m, "recvonly")) continue;
    for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
      const GstSDPAttribute* at = gst_sdp_media_get_attribute(m, a);
      if (std::strcmp(at->key, "rtpmap") != 0 || !at->value) continue;
      int pt = -1;
      char enc[32] = {0};
      if (std::sscanf(at->value, "%d %31[^/]", &pt, enc) == 2 && g_ascii_strcasecmp(enc, "H264") == 0) {
        std::string want = std::to_string(pt) + " ";
        bool mode1 = false;
        for (guint b = 0; b < gst_sdp_media_attributes_len(m); ++b) {
          const GstSDPAttribute* f = gst_sdp_media_get_attribute(m, b);
          if (std::strcmp(f->key, "fmtp") == 0 && f->value && std::string_view(f->value).starts_with(want) &&
              std::string_view(f->value).find("packetization-mode=1") != std::string_view::npos)
            mode1 = true;
        }
        if (mode1) out.push_back(pt);
      }
    }
  }
  return out;
}

// The answer states the level the host sends at, not the one the offer happened to name.
void set_answer_level(GstSDPMessage* sdp, const std::string& plid) {
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    auto* m = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
    if (std::strcmp(gst_sdp_media_get_media(m), "video") != 0) continue;
    for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
      const GstSDPAttribute* at = gst_sdp_media_get_attribute(m, a);
      if (std::strcmp(at->key, "fmtp") != 0 || !at->value) continue;
      std::string v = at->value;
      if (v.find("packetization-mode=1") == std::string::npos) continue;
      auto p = v.find("profile-level-id=");
      if (p == std::string::npos) {
        v += ";profile-level-id=" + plid;
      } else {
        p += std::strlen("profile-level-id=");
        auto end = v.find(';', p);
        v.replace(p, (end == std::string::npos ? v.size() : end) - p, plid);
      }
      GstSDPAttribute na;
      gst_sdp_attribute_set(&na, "fmtp", v.c_str());
      gst_sdp_media_replace_attribute(m, a, &na);
    }
  }
}

}  // namespace

// One data channel of the peer, fed by webrtcbin's signals from its own threads.
struct ChanCore final : rtc::ChannelSink {
  GstWebRTCDataChannel* dc = nullptr;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Bytes> incoming;
  std::size_t incoming_bytes = 0;  // with MESSAGE_COST_BYTES per message
  bool overflowed = false;
  std::string misconduct;  // why the viewer's conduct ended the channel
  bool opened = false;
  bool ended = false;
  bool closing = false;      // closed on our side: the receiver takes nothing more
  bool interrupted = false;  // one interrupt kept for the next recv_until
  std::function<void()> wake;
  rt::AsyncMutex recv_lock;

  void push(Bytes b) {
    std::function<void()> w;
    {
      std::lock_guard l(m);
      if (ended) return;
      std::size_t cost = b.size() + MESSAGE_COST_BYTES;
      if (incoming_bytes + cost > INCOMING_LIMIT_BYTES) {
        overflowed = ended = true;
        misconduct = SENT_TOO_MUCH;
        incoming.clear();
        incoming_bytes = 0;
      } else {
        incoming_bytes += cost;
        incoming.push_back(std::move(b));
      }
      w = std::exchange(wake, nullptr);
    }
    if (w) w();
  }
  void end(std::string_view why = {}) {
    std::function<void()> w;
    {
      std::lock_guard l(m);
      if (!ended && !why.empty()) misconduct = why;
      ended = true;
      w = std::exchange(wake, nullptr);
    }
    cv.notify_all();
    if (w) w();
  }
  // Wakes the receiver with `flag` set; `flag` is closing or interrupted.
  void raise(bool ChanCore::*flag) {
    std::function<void()> w;
    {
      std::lock_guard l(m);
      this->*flag = true;
      w = std::exchange(wake, nullptr);
    }
    if (w) w();
  }
  void heard_open() override {
    {
      std::lock_guard l(m);
      opened = true;
    }
    cv.notify_all();
  }
  void heard_message(const std::uint8_t* p, std::size_t n) override { push(Bytes(p, p + n)); }
  void heard_close() override { end(); }
};

struct PeerCore final : rtc::Core, std::enable_shared_from_this<PeerCore> {
  GstElement* src = nullptr;
  GstElement* pay = nullptr;
  std::deque<std::shared_ptr<ChanCore>> fresh;  // the channel, until the accept takes it
  std::vector<std::shared_ptr<ChanCore>> all;   // at most one: the session's
  int extra_channels = 0;                       // opened beside it, guarded by m
  bool misbehaved = false;                      // guarded by m
  std::string level_id;

  std::mutex video_m;
  int bound_pt = -1;

  // Key-frame requests: webrtcbin turns a viewer's PLI or FIR into an upstream force-key-unit
  // event on the video path, which the source would drop; the payloader's sink pad hands it here.
  std::mutex key_m;  // held while `key_asked` runs
  std::function<void()> key_asked;
  static GstPadProbeReturn on_upstream(GstPad*, GstPadProbeInfo* info, gpointer self) {
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    if (!ev || GST_EVENT_TYPE(ev) != GST_EVENT_CUSTOM_UPSTREAM || !gst_event_has_name(ev, "GstForceKeyUnit"))
      return GST_PAD_PROBE_OK;
    auto* c = static_cast<PeerCore*>(self);
    std::lock_guard l(c->key_m);
    if (c->key_asked) c->key_asked();
    return GST_PAD_PROBE_DROP;
  }

  // Liveness: the time of the last packet from the viewer, read by a watchdog thread.
  std::atomic<std::int64_t> last_rx{0};
  std::thread watchdog;
  bool watching = false;

  static std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }
  static GstPadProbeReturn on_rx(GstPad*, GstPadProbeInfo*, gpointer self) {
    static_cast<PeerCore*>(self)->last_rx.store(now_ns());
    return GST_PAD_PROBE_OK;
  }
  // Watches every ICE source of the peer; called once the transports exist.
  void watch(Clock::duration silence) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue v = G_VALUE_INIT;
    while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
      auto* e = GST_ELEMENT(g_value_get_object(&v));
      GstElementFactory* f = gst_element_get_factory(e);
      if (f && std::strcmp(GST_OBJECT_NAME(f), "nicesrc") == 0) {
        if (GstPad* pad = gst_element_get_static_pad(e, "src")) {
          gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), on_rx, this,
                            nullptr);
          gst_object_unref(pad);
        }
      }
      g_value_reset(&v);
    }
    g_value_unset(&v);
    gst_iterator_free(it);
    last_rx.store(now_ns());
    {
      std::lock_guard l(m);
      if (closed || watching) return;
      watching = true;
    }
    auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(silence).count();
    watchdog = std::thread([this, limit] {
      std::unique_lock l(m);
      while (!closed) {
        cv.wait_for(l, std::chrono::milliseconds(250));
        if (closed) break;
        if (state != PeerState::Connected || now_ns() - last_rx.load() < limit) continue;
        state = PeerState::Failed;
        auto ending = all;
        l.unlock();
        cv.notify_all();
        for (auto& ch : ending) ch->end();
        l.lock();
      }
    });
  }

  void state_changed(PeerState s) override {
    std::vector<std::shared_ptr<ChanCore>> ending;
    {
      std::lock_guard l(m);
      state = s;
      // A connection that failed or closed ends every channel's stream, even without a close
      // from the other side.
      if (state == PeerState::Failed || state == PeerState::Closed) ending = all;
    }
    cv.notify_all();
    for (auto& ch : ending) ch->end();
  }
  static void on_data_channel(GstElement*, GstWebRTCDataChannel* dc, gpointer self) {
    auto* c = Core::self<PeerCore>(self);
    auto ch = std::make_shared<ChanCore>();
    bool first = false, too_many = false;
    std::vector<std::shared_ptr<ChanCore>> ending;
    {
      std::lock_guard l(c->m);
      if (c->closed || c->misbehaved) return;
      first = c->all.empty();
      if (first) {
        ch->dc = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(dc));
        c->all.push_back(ch);
      } else if (++c->extra_channels > EXTRA_CHANNELS_MAX) {
        too_many = c->misbehaved = true;
        c->state = PeerState::Failed;
        ending = c->all;
      }
    }
    if (too_many) {
      c->cv.notify_all();
      for (auto& e : ending) e->end(TOO_MANY_CHANNELS);
      // The pipeline cannot stop from one of its own streaming threads. Nor from GStreamer's
      // shared pool, whose thread would carry the stop's per-thread state on and end at any later
      // moment: the runtime's blocking pool stops it, and its threads end before the process's
      // exit handlers run.
      asio::post(rt::blocking_pool(), [weak = c->weak_from_this()] {
        if (auto core = weak.lock()) core->close();
      });
      return;
    }
    // A session has one channel: any other the viewer opens is closed unheard, so that nothing
    // sent there is kept.
    if (!first) {
      gst_webrtc_data_channel_close(dc);
      return;
    }
    // Connected here, on the signal's own thread, so no message is missed.
    rtc::listen(dc, ch.get());
    if (rtc::ready_state(dc) == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) ch->heard_open();
    {
      std::lock_guard l(c->m);
      c->fresh.push_back(ch);
    }
    c->cv.notify_all();
  }

  // Ends the pipeline; every channel's stream ends with it.
  void close() {
    std::vector<std::shared_ptr<ChanCore>> chans;
    {
      std::lock_guard l(m);
      if (closed) return;
      closed = true;
      state = PeerState::Closed;
      chans = all;
    }
    cv.notify_all();
    if (watchdog.joinable()) watchdog.join();
    halt();
    for (auto& ch : chans) {
      rtc::unlisten(ch->dc, ch.get());
      ch->end();
    }
  }

  ~PeerCore() override {
    close();
    for (auto& ch : all)
      if (ch->dc) gst_object_unref(std::exchange(ch->dc, nullptr));
  }
};

PeerOptions PeerOptions::defaults() {
  PeerOptions o;
  o.ice_servers.push_back(IceServer{{"stun:stun.cloudflare.com:3478"}, "", ""});
  o.bind.push_back("0.0.0.0:0");
  return o;
}

std::string profile_level_id(int level_idc) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "42e0%02x", level_idc & 0xFF);
  return buf;
}

H264Codec h264(std::uint32_t max_width, std::uint32_t max_height, std::uint32_t max_fps) {
  int level = screen::h264_level(max_width, max_height, max_fps, 0);
  H264Codec c;
  c.mime = "video/H264";
  c.clock_rate = 90000;
  c.channels = 0;
  c.fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" + profile_level_id(level ? level : 52);
  c.feedback = {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}};
  c.payload_type = 102;
  return c;
}

Peer::~Peer() { core_->close(); }

PeerState Peer::state() const {
  std::lock_guard l(core_->m);
  return core_->state;
}

void Peer::close() { core_->close(); }

namespace {

struct Built {
  std::shared_ptr<PeerCore> core;
  std::string error;
};

// Pipeline: appsrc (Annex B access units) ! rtph264pay ! webrtcbin, its one transceiver send-only.
Built build(const PeerOptions& opt) {
  Built b;
  auto core = std::make_shared<PeerCore>();
  bool made = core->make_pipeline({opt.ice_servers, opt.bind, false});
  core->src = gst_element_factory_make("appsrc", nullptr);
  core->pay = gst_element_factory_make("rtph264pay", nullptr);
  if (!made || !core->src || !core->pay) {
    for (GstElement* e : {core->src, core->pay})
      if (e) gst_object_unref(gst_object_ref_sink(e));
    core->src = core->pay = nullptr;
    b.error = "the WebRTC elements of GStreamer are missing (webrtcbin, appsrc, rtph264pay)";
    return b;
  }
  gst_bin_add_many(GST_BIN(core->pipeline), core->src, core->pay, nullptr);

  GstCaps* src_caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
  // A full queue makes the writer wait (the encoder thread, which then drops captured frames)
  // rather than grow: without "block" the limit only signals, and the queue keeps taking.
  g_object_set(core->src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps", src_caps,
               "max-bytes", static_cast<guint64>(VIDEO_QUEUE_BYTES), "block", TRUE, nullptr);
  gst_caps_unref(src_caps);
  g_object_set(core->pay, "config-interval", 0, "mtu", 1200u, "pt", 102u, nullptr);
  core->on("on-data-channel", G_CALLBACK(PeerCore::on_data_channel));

  if (!gst_element_link(core->src, core->pay)) {
    b.error = "the video path could not be built";
    return b;
  }
  if (GstPad* in = gst_element_get_static_pad(core->pay, "sink")) {
    gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, PeerCore::on_upstream, core.get(), nullptr);
    gst_object_unref(in);
  }
  GstPad* sink = gst_element_request_pad_simple(core->webrtc, "sink_%u");
  GstPad* paysrc = gst_element_get_static_pad(core->pay, "src");
  bool linked = sink && paysrc && gst_pad_link(paysrc, sink) == GST_PAD_LINK_OK;
  if (paysrc) gst_object_unref(paysrc);
  if (!linked) {
    if (sink) gst_object_unref(sink);
    b.error = "the video track could not be added";
    return b;
  }
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sink, "transceiver", &trans, nullptr);
  gst_object_unref(sink);
  if (!trans) {
    b.error = "the video track could not be added";
    return b;
  }
  // Any H.264 with packetization mode 1; the offer's own payload type and level are kept by the
  // intersection, the level is restated in the answer.
  GstCaps* prefs = gst_caps_from_string(
      "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,packetization-mode=(string)1,"
      "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true");
  g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", prefs, nullptr);
  gst_caps_unref(prefs);
  gst_object_unref(trans);

  if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    b.error = "the WebRTC pipeline could not start";
    return b;
  }
  int level = screen::h264_level(opt.max_width, opt.max_height, opt.max_fps, 0);
  core->level_id = profile_level_id(level ? level : 52);
  b.core = std::move(core);
  return b;
}

// Steps 2 to 7 of answering, on a thread that may block: the answer's JSON text.
struct Answered {
  std::shared_ptr<PeerCore> core;
  std::optional<Error> error;
  std::string answer_json;
};

Answered answer_blocking(const std::string& offer_json, const PeerOptions& opt) {
  Answered out;
  auto doc = parse_strict(offer_json);
  if (!doc) {
    out.error = Error::channel(doc.error().message);
    return out;
  }
  auto type = json::get_string(*doc, "type");
  auto sdp_str = json::get_string(*doc, "sdp");
  if (!doc->is_object() || !type || !sdp_str) {
    out.error = Error::channel("the offer is not a session description ({\"type\", \"sdp\"})");
    return out;
  }
  if (*type != "offer") {
    out.error = Error::channel("the viewer's description is not an offer");
    return out;
  }
  Built b = build(opt);
  if (!b.core) {
    out.error = Error::channel(b.error);
    return out;
  }
  PeerCore& c = *b.core;
  out.core = b.core;

  // A description begins with its version line and offers at least one section; anything else is
  // refused here (the parser's own checks would raise criticals, and webrtcbin would answer it).
  GstSDPMessage* sdp = sdp_str->starts_with("v=") ? rtc::parse_sdp(*sdp_str) : nullptr;
  if (sdp && gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    sdp = nullptr;
  }
  if (!sdp) {
    out.error = Error::channel("the offer's SDP could not be read");
    return out;
  }
  if (auto err = c.set_remote(GST_WEBRTC_SDP_TYPE_OFFER, sdp)) {
    out.error = Error::channel(*err);
    return out;
  }
  auto answer = c.create("answer");
  if (!answer) {
    out.error = Error::channel(answer.error());
    return out;
  }
  set_answer_level((*answer)->sdp, c.level_id);
  if (auto err = c.set_local(*answer)) {
    out.error = Error::channel(*err);
    return out;
  }
  // Complete description: wait for gathering, but answer with what there is when it does not end.
  auto text = c.local_json(opt.timeout, "answer");
  if (!text) {
    out.error = text.error();
    return out;
  }
  out.answer_json = std::move(*text);
  return out;
}

struct Opened {
  std::shared_ptr<ChanCore> chan;
  std::optional<Error> error;
};

// Steps 9 and 10: the first data channel the viewer opens, whatever its label, and its opening.
Opened open_blocking(const std::shared_ptr<PeerCore>& core, Clock::duration timeout) {
  Opened out;
  PeerCore& c = *core;
  {
    std::unique_lock l(c.m);
    if (!c.cv.wait_for(l, timeout, [&] { return !c.fresh.empty() || c.closed; })) {
      out.error = Error::timeout();
      return out;
    }
    if (c.fresh.empty()) {
      out.error = Error::channel("closed");
      return out;
    }
    out.chan = c.fresh.front();
    c.fresh.pop_front();
  }
  ChanCore& ch = *out.chan;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::unique_lock l(ch.m);
      if (ch.opened) return out;
      if (ch.ended) break;
    }
    {
      std::lock_guard l(c.m);
      if (c.state == PeerState::Failed || c.state == PeerState::Closed || c.closed) break;
    }
    if (Clock::now() >= deadline) {
      std::lock_guard l(c.m);
      if (c.state == PeerState::Connected) return out;
      out.error = Error::timeout();
      out.chan.reset();
      return out;
    }
    // Both the channel and the connection notify their own variables; a short wait sees either.
    std::unique_lock l(ch.m);
    ch.cv.wait_for(l, std::chrono::milliseconds(50), [&] { return ch.opened || ch.ended; });
  }
  out.error = Error::channel("no path between the two computers");
  out.chan.reset();
  return out;
}

}  // namespace

rt::Task<Result<Session>> answer_offer(std::string offer_json, PeerOptions options,
                                       std::function<rt::Task<Result<void>>(std::string answer_json)> send_answer) {
  std::optional<Answered> answered;
  try {
    auto work = [offer_json, options] { return answer_blocking(offer_json, options); };
    Answered a = co_await rt::blocking(std::move(work));
    answered.emplace(std::move(a));
  } catch (const std::exception& e) {
    co_return fail(Error::channel(e.what()));
  }
  if (answered->error) {
    // The partial peer is dropped, which stops its pipeline.
    Error e = *answered->error;
    co_return fail(std::move(e));
  }
  auto core = answered->core;
  auto peer = std::make_shared<Peer>(core);
  auto sent = co_await send_answer(std::move(answered->answer_json));
  if (!sent) co_return fail(sent.error());

  std::optional<Opened> opened;
  try {
    auto timeout = options.timeout;
    auto work = [core, timeout] {
      Opened o = open_blocking(core, timeout);
      // A channel opens only over a finished DTLS handshake, so the viewer's certificate is known.
      if (!o.error) {
        if (auto bound = verify_peer_certificates(core->webrtc); !bound) {
          o.error = bound.error();
          o.chan.reset();
        }
      }
      return o;
    };
    Opened o = co_await rt::blocking(std::move(work));
    opened.emplace(std::move(o));
  } catch (const std::exception& e) {
    co_return fail(Error::channel(e.what()));
  }
  if (opened->error) {
    // The peer is closed before the failure returns, so its sockets go at once.
    peer->close();
    Error e = *opened->error;
    co_return fail(std::move(e));
  }
  core->watch(options.silence);
  Session s;
  s.peer = peer;
  s.video = std::make_shared<VideoOut>(peer);
  s.channel = std::make_shared<Channel>(peer, opened->chan);
  co_return s;
}

std::uint8_t VideoOut::payload_type() const {
  std::lock_guard l(peer_->core()->video_m);
  return peer_->core()->bound_pt < 0 ? 0 : static_cast<std::uint8_t>(peer_->core()->bound_pt);
}

Result<void> VideoOut::write_now(const Bytes& unit, std::chrono::milliseconds duration) {
  PeerCore& c = *peer_->core();
  {
    std::lock_guard l(c.video_m);
    if (c.bound_pt < 0) {
      GstWebRTCSessionDescription* local = nullptr;
      g_object_get(c.webrtc, "local-description", &local, nullptr);
      std::vector<int> pts;
      if (local) {
        pts = h264_payloads(local->sdp);
        gst_webrtc_session_description_free(local);
      }
      if (pts.empty()) return fail(Error::channel("the viewer accepted no H.264"));
      c.bound_pt = pts.front();
      g_object_set(c.pay, "pt", static_cast<guint>(c.bound_pt), nullptr);
    }
  }
  {
    std::lock_guard l(c.m);
    if (c.closed) return fail(Error::channel("closed"));
  }
  GstBuffer* buf = gst_buffer_new_memdup(unit.data(), unit.size());
  GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(duration.count()) * GST_MSECOND;
  GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(c.src), buf);
  if (r != GST_FLOW_OK) return fail(Error::channel(std::string("the video could not be sent (") + gst_flow_get_name(r) + ")"));
  return {};
}

void VideoOut::on_key_request(std::function<void()> asked) {
  PeerCore& c = *peer_->core();
  std::lock_guard l(c.key_m);
  c.key_asked = std::move(asked);
}

rt::Task<Result<void>> VideoOut::write(Bytes unit, std::chrono::milliseconds duration) {
  co_return write_now(unit, duration);
}

rt::Task<std::optional<Bytes>> Channel::recv() {
  for (;;) {
    Received r = co_await recv_until(Clock::now() + FOREVER);
    if (r.status == RecvStatus::Message) co_return std::move(r.msg);
    if (r.status == RecvStatus::Ended) co_return std::nullopt;
    // An interrupt was meant for recv_until's callers; a plain receive carries on.
  }
}

rt::Task<Received> Channel::recv_until(Clock::time_point deadline) {
  auto guard = co_await chan_->recv_lock.lock();
  auto ch = chan_;
  for (;;) {
    {
      std::lock_guard l(ch->m);
      if (ch->closing) co_return Received{RecvStatus::Ended, {}};
      if (!ch->incoming.empty()) {
        Bytes b = std::move(ch->incoming.front());
        ch->incoming.pop_front();
        ch->incoming_bytes -= b.size() + MESSAGE_COST_BYTES;
        co_return Received{RecvStatus::Message, std::move(b)};
      }
      if (ch->ended) co_return Received{RecvStatus::Ended, {}};
      if (std::exchange(ch->interrupted, false)) co_return Received{RecvStatus::Interrupted, {}};
    }
    auto now = Clock::now();
    if (now >= deadline) co_return Received{RecvStatus::Deadline, {}};
    std::function<bool(std::function<void()>)> arm = [ch](std::function<void()> wake) {
      std::lock_guard l(ch->m);
      if (!ch->incoming.empty() || ch->ended || ch->closing || ch->interrupted) return false;
      ch->wake = std::move(wake);
      return true;
    };
    co_await rt::detail::wait_until_woken(deadline - now, std::move(arm));
    std::lock_guard l(ch->m);
    ch->wake = nullptr;  // a timed-out wait leaves no stale waker behind
  }
}

void Channel::interrupt() { chan_->raise(&ChanCore::interrupted); }

bool Channel::overflowed() const {
  std::lock_guard l(chan_->m);
  return chan_->overflowed;
}

std::string Channel::misconduct() const {
  std::lock_guard l(chan_->m);
  return chan_->misconduct;
}

Result<void> Channel::send_now(const Bytes& msg) {
  {
    std::lock_guard l(chan_->m);
    if (chan_->ended) return fail(Error::channel("the data channel is closed"));
  }
  return rtc::send_data(chan_->dc, msg);
}

rt::Task<Result<void>> Channel::send(Bytes msg) { co_return send_now(msg); }

Result<std::uint64_t> Channel::buffered_amount() const {
  {
    std::lock_guard l(chan_->m);
    if (chan_->ended) return fail(Error::channel("the data channel is closed"));
  }
  return rtc::buffered_amount(chan_->dc);
}

std::string Channel::label() const {
  gchar* l = nullptr;
  g_object_get(chan_->dc, "label", &l, nullptr);
  std::string s = l ? l : "";
  g_free(l);
  return s;
}

rt::Task<void> Channel::close() {
  auto ch = chan_;
  auto peer = peer_;
  ch->raise(&ChanCore::closing);
  auto work = [ch, peer] {
    auto rs = rtc::ready_state(ch->dc);
    if (rs == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN || rs == GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING) {
      gst_webrtc_data_channel_close(ch->dc);
      // The close travels over SCTP; give it a moment before the transport goes.
      std::unique_lock l(ch->m);
      ch->cv.wait_for(l, rtc::CLOSE_GRACE, [&] { return ch->ended; });
    }
    peer->close();
  };
  co_await rt::blocking(std::move(work));
}

}  // namespace zd::remote
