// The host's end of a remote-desktop media session on GStreamer's webrtcbin: it answers the viewer's
// offer with one send-only H.264 track (complete description, no trickled candidates), waits for the
// viewer's data channel, and hands the session its channel and video writer. The pipeline goes to
// NULL whenever the peer ends, so its sockets and threads go with it.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "remote/error.h"
#include "rt/runtime.h"

namespace zd::remote {

using Bytes = std::vector<std::uint8_t>;

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct PeerOptions {
  std::vector<IceServer> ice_servers;
  // Local addresses ICE gathers on ("host:port", port 0 for any); "0.0.0.0:0" is every interface.
  std::vector<std::string> bind;
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(20);
  // A connected viewer that sends nothing for this long (no consent check, no RTCP report, no
  // message) is gone: its connection counts as failed and its channel ends.
  std::chrono::steady_clock::duration silence = std::chrono::seconds(15);
  // The largest picture the session sends; the answer's H.264 level is the one that holds it.
  std::uint32_t max_width = 1920, max_height = 1080, max_fps = 30;
  static PeerOptions defaults();
};

struct RtcpFeedback {
  std::string type;
  std::string parameter;
};

struct H264Codec {
  std::string mime;
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string fmtp;
  std::vector<RtcpFeedback> feedback;
  std::uint8_t payload_type = 0;
};

// Constrained baseline at the level that holds max_width x max_height at max_fps.
H264Codec h264(std::uint32_t max_width = 1920, std::uint32_t max_height = 1080, std::uint32_t max_fps = 30);
// "42e0" followed by the level's hex byte (profile_idc 66 with constraint_set0 and 1: constrained baseline).
std::string profile_level_id(int level_idc);

enum class PeerState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };

struct PeerCore;
struct ChanCore;

class Peer {
 public:
  explicit Peer(std::shared_ptr<PeerCore> core) : core_(std::move(core)) {}
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  PeerState state() const;
  // Stops the pipeline (sockets closed, threads ended); later calls do nothing.
  void close();
  const std::shared_ptr<PeerCore>& core() const { return core_; }

 private:
  std::shared_ptr<PeerCore> core_;
};

class VideoOut {
 public:
  explicit VideoOut(std::shared_ptr<Peer> peer) : peer_(std::move(peer)) {}
  // One Annex B access unit as one sample. The first call binds the negotiated H.264 payload type;
  // without one it fails with "the viewer accepted no H.264", and so does every later call.
  rt::Task<Result<void>> write(Bytes unit, std::chrono::milliseconds duration = std::chrono::milliseconds(33));
  Result<void> write_now(const Bytes& unit, std::chrono::milliseconds duration);
  // The payload type bound by the first write (0 before it).
  std::uint8_t payload_type() const;
  // `asked` runs each time the viewer asks for a key frame over RTCP (a PLI or FIR), on one of the
  // stack's threads: it must be quick and must not wait. How often the asks are served is the
  // caller's to bound, since a viewer may send them in a loop. It replaces the one before; an empty
  // one stops them, and once this returns the old one is not running and will not run again.
  void on_key_request(std::function<void()> asked);

 private:
  std::shared_ptr<Peer> peer_;
};

// Why `Channel::recv_until` returned.
enum class RecvStatus {
  Message,      // `msg` holds the next message
  Deadline,     // the deadline passed first
  Interrupted,  // `Channel::interrupt` was called
  Ended,        // the channel ended (closed by either side) and every queued message was taken
};

struct Received {
  RecvStatus status = RecvStatus::Ended;
  Bytes msg;
};

class Channel {
 public:
  Channel(std::shared_ptr<Peer> peer, std::shared_ptr<ChanCore> chan) : peer_(std::move(peer)), chan_(std::move(chan)) {}
  // The next message from the viewer (text and binary alike), or none once the channel has ended
  // and every queued message was taken. One receiver at a time.
  rt::Task<std::optional<Bytes>> recv();
  // The next message, or why none came: the deadline, an interrupt, or the end. A session loop
  // waits with its next tick as the deadline and is interrupted when it has other work.
  rt::Task<Received> recv_until(std::chrono::steady_clock::time_point deadline);
  // Wakes the pending recv_until with Interrupted; with none pending, the next one returns
  // Interrupted at once (one interrupt is kept, not counted). Any thread.
  void interrupt();
  // The channel ended because the viewer sent more than the session took (16 MiB unread); the
  // unread messages were dropped.
  bool overflowed() const;
  // Why the viewer's own conduct ended the channel (it sent more than the session took, or opened
  // more data channels than a session uses); empty while it runs or when it ended otherwise.
  std::string misconduct() const;
  // One binary message.
  rt::Task<Result<void>> send(Bytes msg);
  Result<void> send_now(const Bytes& msg);
  Result<std::uint64_t> buffered_amount() const;
  // Closes the data channel, then the peer connection. A pending recv ends at once.
  rt::Task<void> close();
  PeerState state() const { return peer_->state(); }
  std::string label() const;
  const std::shared_ptr<Peer>& peer() const { return peer_; }

 private:
  std::shared_ptr<Peer> peer_;
  std::shared_ptr<ChanCore> chan_;
};

struct Session {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<VideoOut> video;
  std::shared_ptr<Channel> channel;
};

// The peer half of the accept, with the answer's delivery left to `send_answer` (the meeting point
// in the application, a pipe in tests): builds the peer for the offer's JSON description, answers,
// then waits for the viewer's data channel.
rt::Task<Result<Session>> answer_offer(std::string offer_json, PeerOptions options,
                                       std::function<rt::Task<Result<void>>(std::string answer_json)> send_answer);

}  // namespace zd::remote
