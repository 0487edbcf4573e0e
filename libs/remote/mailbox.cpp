#include "remote/mailbox.h"

#include <algorithm>
#include <map>

#include "base/base64.h"

namespace zd::remote {

namespace {

std::mutex g_registry_m;
std::map<std::string, std::weak_ptr<Mailbox>> g_registry;

std::string registry_key(const Signal& s) {
  auto pk = s.keys().sign_pk();
  return s.base() + " " + b64_encode(ByteView(pk.data(), pk.size()));
}

}  // namespace

std::shared_ptr<Mailbox> Mailbox::of(const std::shared_ptr<const Signal>& signal) {
  std::string key = registry_key(*signal);
  std::lock_guard lock(g_registry_m);
  std::erase_if(g_registry, [](const auto& e) { return e.second.expired(); });
  auto& weak = g_registry[key];
  auto box = weak.lock();
  if (!box) {
    box = std::shared_ptr<Mailbox>(new Mailbox());
    weak = box;
  }
  return box;
}

std::shared_ptr<Mailbox::Slot> Mailbox::open(std::shared_ptr<const Signal> signal, Filter filter) {
  std::shared_ptr<Slot> slot(new Slot(shared_from_this(), std::move(signal), std::move(filter)));
  std::lock_guard lock(m_);
  slots_.push_back(slot.get());
  return slot;
}

Mailbox::Slot::~Slot() { box_->close(this); }

void Mailbox::Slot::leave() { box_->close(this); }

void Mailbox::close(Slot* slot) {
  std::lock_guard lock(m_);
  std::erase(slots_, slot);
}

void Mailbox::route(std::vector<Message> msgs, std::int64_t now) {
  std::map<Slot*, std::vector<Message>> given;
  for (auto& msg : msgs) {
    auto it = std::find_if(slots_.begin(), slots_.end(), [&](Slot* s) { return s->filter_(msg); });
    if (it != slots_.end()) given[*it].push_back(std::move(msg));
  }
  for (Slot* s : slots_) {
    // Batches kept for a slot that is not waiting go once the sender's clock window is over.
    std::erase_if(s->batches_, [now](std::vector<Message>& b) {
      std::erase_if(b, [now](const Message& m) { return now - m.ts > remote_proto::MESSAGE_WINDOW_SECS; });
      return b.empty();
    });
    auto g = given.find(s);
    if (g != given.end()) s->batches_.push_back(std::move(g->second));
  }
}

Result<std::vector<Message>> Mailbox::Slot::take(unsigned wait_secs, Deadline deadline) {
  Mailbox& box = *box_;
  std::unique_lock lock(box.m_);
  auto hand_out = [&]() -> std::optional<Result<std::vector<Message>>> {
    if (failure_) {
      Error e = std::move(*failure_);
      failure_.reset();
      return Result<std::vector<Message>>(fail(std::move(e)));
    }
    std::int64_t now = signal_->clock();
    while (!batches_.empty()) {
      auto batch = std::move(batches_.front());
      batches_.pop_front();
      std::erase_if(batch, [now](const Message& m) { return now - m.ts > remote_proto::MESSAGE_WINDOW_SECS; });
      if (!batch.empty()) return Result<std::vector<Message>>(std::move(batch));
    }
    return std::nullopt;
  };
  if (auto r = hand_out()) return std::move(*r);

  if (!box.polling_) {
    box.polling_ = true;
    waiting_ = true;
    lock.unlock();
    std::optional<Result<std::vector<Message>>> got_or;
    try {
      got_or.emplace(signal_->inbox(wait_secs));
    } catch (...) {
      // Nobody else may start a poll until this one is over, however it ended.
      lock.lock();
      box.polling_ = false;
      waiting_ = false;
      ++box.polls_done_;
      box.cv_.notify_all();
      throw;
    }
    auto& got = *got_or;
    lock.lock();
    box.polling_ = false;
    ++box.polls_done_;
    if (got) {
      box.route(std::move(*got), signal_->clock());
    } else if (signal_->cancelled()) {
      // Only this poller was cancelled: the others find nothing and poll again themselves.
      failure_ = got.error();
    } else {
      for (Slot* s : box.slots_)
        if (s->waiting_) s->failure_ = got.error();
    }
    waiting_ = false;
    box.cv_.notify_all();
  } else {
    std::uint64_t seen = box.polls_done_;
    waiting_ = true;
    auto done = [&] { return box.polls_done_ != seen; };
    if (deadline)
      box.cv_.wait_until(lock, *deadline, done);
    else
      box.cv_.wait(lock, done);
    waiting_ = false;
  }
  if (auto r = hand_out()) return std::move(*r);
  return std::vector<Message>{};
}

}  // namespace zd::remote
