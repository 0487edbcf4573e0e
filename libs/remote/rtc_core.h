// What the sending and the receiving peer share of GStreamer's WebRTC stack: the pipeline with its
// webrtcbin, the connection's state and candidate gathering, the session descriptions, one data
// channel's signals, and the teardown. Each end derives from `Core` and adds its own media. Internal
// to this library.
#pragma once
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API 1
#endif
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/peer.h"

namespace zd::remote::rtc {

using Clock = std::chrono::steady_clock;

void init_gst();

// What a data channel reports, from GStreamer's threads. Text and binary messages alike arrive as
// bytes (`p` may be null when `n` is 0).
class ChannelSink {
 public:
  virtual void heard_open() = 0;
  virtual void heard_message(const std::uint8_t* p, std::size_t n) = 0;
  virtual void heard_close() = 0;

 protected:
  ~ChannelSink() = default;
};

// Connects the channel's open, close and message signals to `sink`; `unlisten` undoes it, after
// which the sink hears nothing more.
void listen(GstWebRTCDataChannel* dc, ChannelSink* sink);
void unlisten(GstWebRTCDataChannel* dc, ChannelSink* sink);

GstWebRTCDataChannelState ready_state(GstWebRTCDataChannel* dc);
Result<void> send_data(GstWebRTCDataChannel* dc, const Bytes& msg);
Result<void> send_string(GstWebRTCDataChannel* dc, std::string_view text);
std::uint64_t buffered_amount(GstWebRTCDataChannel* dc);

// How long a closing end waits for its channel's close to leave over SCTP before the transport goes.
constexpr auto CLOSE_GRACE = std::chrono::milliseconds(500);

// The description's text as the SDP parser reads it; none when it is not SDP.
GstSDPMessage* parse_sdp(std::string_view text);

class Core {
 public:
  struct Setup {
    std::vector<IceServer> ice_servers;
    std::vector<std::string> bind;  // as in PeerOptions
    bool relay_only = false;
  };

  Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The pipeline with its webrtcbin (bundled, with the ICE servers and addresses of `setup`),
  // watching gathering and the connection's state; false when GStreamer lacks an element. Nobody
  // runs a main loop for the bus: its messages are dropped as they come.
  bool make_pipeline(const Setup& setup);
  // Connects a signal of webrtcbin to a handler that takes this core (see `self`).
  void on(const char* signal, GCallback handler);
  template <class D>
  static D* self(gpointer data) {
    return static_cast<D*>(static_cast<Core*>(data));
  }

  // The steps of an offer or an answer, each waiting for webrtcbin; error texts on failure.
  std::optional<std::string> set_remote(GstWebRTCSDPType type, GstSDPMessage* sdp);
  // "offer" or "answer": webrtcbin's new description (owned by the caller) or why none came.
  std::expected<GstWebRTCSessionDescription*, std::string> create(const char* kind);
  std::optional<std::string> set_local(GstWebRTCSessionDescription* desc);
  // Waits for gathering to complete, at most `limit` (then goes with the candidates there are),
  // and writes the local description as the JSON text {"type": kind, "sdp"}.
  Result<std::string> local_json(Clock::duration limit, const char* kind);

  // Stops the pipeline (sockets closed, its streaming threads joined), then disconnects this core's handlers from
  // webrtcbin. An end calls it from its own destructor at the latest, while its handlers can still
  // run; later calls change nothing.
  void halt();
  // Disconnects this core's handlers from webrtcbin at once: nothing it reports reaches the end
  // any more, not even while the pipeline stops.
  void disconnect();
  virtual ~Core();

  std::mutex m;
  std::condition_variable cv;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstTaskPool* tasks = nullptr;  // the pipeline's streaming threads, joined when it stops
  bool gathered = false;  // guarded by m, as are the two below
  bool closed = false;
  PeerState state = PeerState::New;

 protected:
  // webrtcbin's connection state changed; from its own thread.
  virtual void state_changed(PeerState s) = 0;

 private:
  static void on_gathering(GstElement* w, GParamSpec*, gpointer data);
  static void on_state(GstElement* w, GParamSpec*, gpointer data);
};

}  // namespace zd::remote::rtc
