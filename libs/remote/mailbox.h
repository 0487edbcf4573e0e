// One inbox poller per identity and meeting point in the process. The hosting loop and a viewer's
// exchange of the same identity read one inbox at the meeting point; polling it separately, each
// would drop what the other waits for. Instead each opens a slot here that says which messages it
// wants; whoever waits when no poll is running polls once, and the reply is routed to the slots.
// Messages that no slot wants are dropped, as a lone poller would drop them. A reply is routed
// message by message while it arrives, and each slot holds a bounded number of messages until it
// takes them, so that no volume of strangers' messages crowds out those the slot prefers.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "remote/signal.h"

namespace zd::remote {

// Messages a slot holds until it takes them, beyond those it prefers.
constexpr std::size_t SLOT_OTHERS_LIMIT = 32;
// Of those it prefers (the account's own computers): a bound only against a runaway of its own.
constexpr std::size_t SLOT_PREFERRED_LIMIT = 256;

class Mailbox : public std::enable_shared_from_this<Mailbox> {
 public:
  using Filter = std::function<bool(const Message&)>;
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  class Slot {
   public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Every message this slot holds, in the order they came, polling once when nobody else is.
    // Returns an empty batch after one poll that brought nothing for this slot, or when the deadline
    // passes while another caller's poll runs. A failed poll is reported to every slot waiting for it.
    Result<std::vector<Message>> take(unsigned wait_secs, Deadline deadline = std::nullopt);
    // From now on nothing is routed to this slot, although a poll of its may still be running;
    // what that poll brings goes to the other slots.
    void leave();
    // Messages `preferred` accepts are held up to SLOT_PREFERRED_LIMIT, apart from the others'
    // SLOT_OTHERS_LIMIT; called under the mailbox's lock, so it must be quick.
    void prefer(Filter preferred);

   private:
    friend class Mailbox;
    Slot(std::shared_ptr<Mailbox> box, std::shared_ptr<const Signal> signal, Filter filter)
        : box_(std::move(box)), signal_(std::move(signal)), filter_(std::move(filter)) {}
    struct Held {
      Message msg;
      bool preferred;
    };
    std::shared_ptr<Mailbox> box_;
    std::shared_ptr<const Signal> signal_;
    Filter filter_;
    Filter preferred_;
    std::vector<Held> held_;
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
  // Hands one message to the first slot that wants it and has room; false when none takes it.
  bool route(Message& msg, std::int64_t now);

  std::mutex m_;
  std::condition_variable cv_;
  bool polling_ = false;
  std::uint64_t polls_done_ = 0;
  std::vector<Slot*> slots_;  // in order of opening
};

}  // namespace zd::remote
