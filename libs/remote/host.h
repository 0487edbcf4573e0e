// Both ends of the conversation before a peer connection: the host registers, waits for offers and
// turns them down; the viewer checks an ID and code, sends its offer and waits for the answer. The
// owner's confirmation through Telegram lives here too. Meeting-point calls run on the blocking pool.
#pragma once
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "remote-proto/bodies.h"
#include "remote/mailbox.h"
#include "remote/peer.h"
#include "remote/signal.h"
#include "rt/runtime.h"

namespace zd::remote {

using remote_proto::Answer;
using remote_proto::Offer;
using remote_proto::UnattendedAuth;

// The waits of this conversation; tests shorten them.
struct Timings {
  unsigned host_wait_secs = 25;  // inbox long poll of the hosting loop
  unsigned viewer_wait_secs = 20;  // inbox long poll of a viewer waiting for its answer
  std::chrono::steady_clock::duration answer_deadline = std::chrono::seconds(120);
  std::chrono::steady_clock::duration telegram_deadline = std::chrono::seconds(110);
};

// The refusal of an offer that arrives while this computer cannot take another.
constexpr std::string_view BUSY_CODE = "busy";
constexpr std::string_view BUSY_REASON = "that computer is already in a remote session";

// Answers to senders the account does not know that may be under way at once; past this their
// offers are dropped unanswered, so that their number cannot take the threads and the meeting
// point's time that the account's own offers need.
constexpr int STRANGERS_AT_ONCE = 8;

// A fixed number of turns; a turn taken is given back when the last copy of its ticket goes.
class Turns : public std::enable_shared_from_this<Turns> {
 public:
  static std::shared_ptr<Turns> make(int n) { return std::shared_ptr<Turns>(new Turns(n)); }
  // A ticket, or null while every turn is taken.
  std::shared_ptr<void> take();

 private:
  explicit Turns(int n) : left_(n) {}
  std::atomic<int> left_;
};

// One incoming connection request. Move-only: the offer may carry unattended credentials.
struct Request {
  std::string name;
  Offer offer;
  Key32 from_sign{};
  Key32 from_seal{};
};

class Host {
 public:
  static rt::Task<Result<std::shared_ptr<Host>>> start(std::shared_ptr<Signal> signal, Timings timings = {});

  const std::string& id() const { return id_; }
  const std::string& code() const { return code_; }
  const std::shared_ptr<Signal>& signal() const { return signal_; }

  // Whom the caller serves first (the account's own computers); asked for every offer that arrives,
  // under the inbox's lock, so it must answer from what it already holds.
  using Preferred = std::function<bool(const Key32& sender)>;
  // The next offer: every offer of an inbox reply is handed out in turn before the inbox is polled
  // again, one per sender (its newest), those of `preferred` senders first. Of the others only
  // SLOT_OTHERS_LIMIT are held at a time (mailbox.h); the preferred ones are never crowded out.
  rt::Task<Result<Request>> next_request(Preferred preferred = {});
  // Ends this registration's share of the inbox: offers that arrive later go to whoever hosts next,
  // even while a long poll of this one still runs. Offers not handed out yet are dropped.
  void leave();
  rt::Task<Result<void>> refuse_with(const Request& req, std::string code, std::string reason);
  // Answers the request with a peer that sends the screen (the answer carries `trusted_until`) and
  // waits for the viewer's data channel.
  rt::Task<Result<Session>> accept_with_video_trust(const Request& req, PeerOptions options,
                                                    std::int64_t trusted_until);

 private:
  Host() = default;
  std::string id_;
  std::string code_;
  std::shared_ptr<Signal> signal_;
  std::shared_ptr<Mailbox::Slot> offers_;
  Timings timings_;
  std::mutex held_m_;
  std::deque<Request> held_;  // the rest of the last reply's offers
};

struct FoundHost {
  HostInfo info;
  Key32 sign_pk{};
  Key32 seal_pk{};
};

rt::Task<Result<FoundHost>> ask_in(std::shared_ptr<Signal> signal, std::string typed_id, std::string typed_code);

rt::Task<Result<Answer>> exchange(std::shared_ptr<Signal> signal, Key32 host_sign, Key32 host_seal,
                                  std::optional<std::string> session, std::string name, std::string sdp,
                                  std::optional<UnattendedAuth> unattended, Timings timings = {});

rt::Task<Result<bool>> telegram_approval(std::shared_ptr<Signal> signal, std::string host_name,
                                         std::string controller, std::string number, Timings timings = {});

}  // namespace zd::remote
