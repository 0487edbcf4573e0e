// One hosted session as the embedding program sees it: the sink that receives what the engine
// cannot handle itself, the outgoing file ids and the viewer's cancellations of them. Shared by the
// engine, the program's file sender and whoever ends the session.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include "base/secret.h"

namespace zd::remote_host {

namespace sink {
// A chat line from the viewer, trimmed, 1 to 4,000 bytes.
struct Chat {
  std::string text;
};
// An incoming file was saved at path under this name.
struct Received {
  std::string name;
  std::filesystem::path path;
};
// An incoming file was refused, cancelled by the viewer or failed.
struct Failed {
  std::string name;
  std::string error;
};
// Progress or end of a file this computer sends (raised by the embedding program's sender).
struct Sending {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t sent = 0;
  std::uint64_t size = 0;
  bool done = false;
  std::string error;
};
// A viewer in control asks for a restart; the password is wiped when the event is dropped.
struct Restart {
  Secret password;
};
// A text or picture copied here could not be sent to the viewer whole, so it was not sent: the
// person who copied it is told why, in this sentence.
struct ClipboardUnsent {
  std::string why;
};
}  // namespace sink

using SinkEvent =
    std::variant<sink::Chat, sink::Received, sink::Failed, sink::Sending, sink::Restart, sink::ClipboardUnsent>;
// Called from the engine's task or a file sender's; it must not block for long.
using SessionSink = std::function<void(SinkEvent)>;

class Session {
 public:
  // Ids of files sent from this computer have the top bit set; the viewer's own ids have it clear.
  static constexpr std::uint32_t FIRST_OUTGOING_ID = 0x8000'0000u;

  explicit Session(SessionSink sink) : sink_(std::move(sink)) {}
  static std::shared_ptr<Session> create(SessionSink sink) {
    return std::make_shared<Session>(std::move(sink));
  }

  void emit(SinkEvent ev) const {
    if (sink_) sink_(std::move(ev));
  }

  // The id of the next outgoing file (2^31 first, then counting up, always with the top bit set).
  std::uint32_t next_outgoing_id() { return next_out_.fetch_add(1) | FIRST_OUTGOING_ID; }

  // The viewer cancelled an outgoing file. Ids never handed out are ignored, so a viewer cannot
  // grow the set beyond the files this computer chose to send.
  void cancel_sent(std::uint32_t id) {
    if ((id & FIRST_OUTGOING_ID) == 0 || id >= (next_out_.load() | FIRST_OUTGOING_ID)) return;
    std::lock_guard l(m_);
    cancelled_.insert(id);
  }
  // True once per cancellation: the sender removes the id as it notices it.
  bool take_cancelled(std::uint32_t id) {
    std::lock_guard l(m_);
    return cancelled_.erase(id) > 0;
  }

 private:
  SessionSink sink_;
  std::atomic<std::uint32_t> next_out_{FIRST_OUTGOING_ID};
  std::mutex m_;
  std::set<std::uint32_t> cancelled_;
};

}  // namespace zd::remote_host
