// One inbox poller per identity and meeting point in the process. The hosting loop and a viewer's
// exchange of the same identity read one inbox at the meeting point; polling it separately, each
// would drop what the other waits for. Instead each opens a slot here that says which messages it
// wants; whoever waits when no poll is running polls once, and the reply is routed to the slots.
// Messages that no slot wants are dropped, as a lone poller would drop them.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "remote/signal.h"

namespace zd::remote {

class Mailbox : public std::enable_shared_from_this<Mailbox> {
 public:
  using Filter = std::function<bool(const Message&)>;
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  class Slot {
   public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // The oldest batch of messages this slot was given (one batch per inbox reply), polling once
    // when nobody else is. Returns an empty batch after one poll that brought nothing for this slot,
    // or when the deadline passes while another caller's poll runs. A failed poll is reported to
    // every slot waiting for it.
    Result<std::vector<Message>> take(unsigned wait_secs, Deadline deadline = std::nullopt);
    // From now on nothing is routed to this slot, although a poll of its may still be running;
    // what that poll brings goes to the other slots.
    void leave();

   private:
    friend class Mailbox;
    Slot(std::shared_ptr<Mailbox> box, std::shared_ptr<const Signal> signal, Filter filter)
        : box_(std::move(box)), signal_(std::move(signal)), filter_(std::move(filter)) {}
    std::shared_ptr<Mailbox> box_;
    std::shared_ptr<const Signal> signal_;
    Filter filter_;
    std::deque<std::vector<Message>> batches_;
    std::optional<Error> failure_;
    bool waiting_ = false;
  };

  // The process's mailbox of this client's identity at this client's meeting point.
  static std::shared_ptr<Mailbox> of(const std::shared_ptr<const Signal>& signal);

  // A slot that receives the messages `filter` accepts (first open slot wins), polling through
  // `signal` when it is this slot's turn.
  std::shared_ptr<Slot> open(std::shared_ptr<const Signal> signal, Filter filter);

 private:
  Mailbox() = default;
  void close(Slot* slot);
  void route(std::vector<Message> msgs, std::int64_t now);

  std::mutex m_;
  std::condition_variable cv_;
  bool polling_ = false;
  std::uint64_t polls_done_ = 0;
  std::vector<Slot*> slots_;  // in order of opening
};

}  // namespace zd::remote
