// The viewer's end of a remote-desktop media session on GStreamer's webrtcbin: one receive-only
// H.264 track and the data channel "rc". The offer carries every candidate gathered (nothing is
// trickled); the answer's a=fingerprint binds the certificate the host presents over DTLS, and a
// host whose certificate does not match is cut off before its channel counts as open.
//
// Everything the peer reports comes through the callbacks, from GStreamer's own threads.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "remote/peer.h"

namespace zd::remote {

// The largest data-channel message taken from a host; a longer one is dropped unread.
constexpr std::size_t VIEWER_MESSAGE_LIMIT_BYTES = 262'144;
// Access units waiting between the depayloader and the callback; older ones are dropped.
constexpr unsigned VIEWER_VIDEO_QUEUE_UNITS = 8;

struct ViewerCallbacks {
  // One Annex B access unit; `key` for a unit that starts a picture on its own (IDR).
  std::function<void(Bytes unit, bool key)> video;
  // One message of the channel, text and binary alike.
  std::function<void(Bytes msg)> message;
  std::function<void(PeerState)> state;
  // The channel opened (true) or ended (false); each reported once.
  std::function<void(bool open)> channel;
};

struct ViewerOptions {
  std::vector<IceServer> ice_servers;
  bool relay_only = false;
  // Local addresses ICE gathers on, as in PeerOptions; empty for every interface.
  std::vector<std::string> bind;
  // The offer waits this long at most for candidate gathering, then goes with what there is.
  std::chrono::steady_clock::duration gather_limit = std::chrono::seconds(6);
};

// What the selected candidate pair says of the path: "relay", "lan", "internet" or empty.
std::string path_kind(const std::string& local_type, const std::string& remote_type);

struct ViewerCore;

class ViewerPeer {
 public:
  // Blocking (promises are waited on): builds the pipeline, the track and the channel, and makes
  // the offer. Answers the JSON text of the offer ({"type", "sdp"}).
  static Result<std::shared_ptr<ViewerPeer>> create(ViewerOptions options, ViewerCallbacks callbacks);
  ~ViewerPeer();
  ViewerPeer(const ViewerPeer&) = delete;
  ViewerPeer& operator=(const ViewerPeer&) = delete;

  const std::string& offer() const { return offer_; }
  // Blocking: sets the host's answer (JSON {"type": "answer", "sdp"}) and keeps its fingerprint.
  Result<void> set_answer(std::string_view answer_json);
  Result<void> send(const Bytes& msg);
  Result<void> send_text(std::string_view text);
  std::uint64_t buffered_amount() const;
  PeerState state() const;
  // The path of the selected candidate pair (see path_kind); empty while unknown.
  std::string path() const;
  // Stops the pipeline; the callbacks are not called afterwards. Later calls do nothing.
  void close();

 private:
  explicit ViewerPeer(std::shared_ptr<ViewerCore> core) : core_(std::move(core)) {}
  std::shared_ptr<ViewerCore> core_;
  std::string offer_;
};

}  // namespace zd::remote
