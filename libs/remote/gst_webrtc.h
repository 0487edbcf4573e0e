// What the sending and the receiving peer share of GStreamer's WebRTC stack. Internal to this
// library: include it after the GStreamer headers of the source file.
#pragma once
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API 1
#endif
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "remote/peer.h"

namespace zd::remote::gst_webrtc {

inline void init_gst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

inline PeerState state_of(GstWebRTCPeerConnectionState s) {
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
inline std::optional<std::string> promise_error(GstPromise* p) {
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

inline std::string uri_escaped(const std::string& v) {
  gchar* e = g_uri_escape_string(v.c_str(), nullptr, FALSE);
  std::string s = e ? e : "";
  g_free(e);
  return s;
}

// STUN and TURN servers in webrtcbin's address forms. TURN servers are only used with credentials,
// which go into the address's user part escaped: an "@", ":" or "/" in them would end it early.
inline void use_ice_servers(GstElement* webrtc, const std::vector<IceServer>& servers) {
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
inline void bind_ice(GstElement* webrtc, const std::vector<std::string>& bind) {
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

// "notify::ice-gathering-state" handler for a core with `m`, `cv` and `gathered`.
template <class Core>
void on_gathering(GstElement* w, GParamSpec*, gpointer self) {
  GstWebRTCICEGatheringState s;
  g_object_get(w, "ice-gathering-state", &s, nullptr);
  if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  auto* c = static_cast<Core*>(self);
  {
    std::lock_guard l(c->m);
    c->gathered = true;
  }
  c->cv.notify_all();
}

}  // namespace zd::remote::gst_webrtc
