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

void Mailbox::Slot::prefer(Filter preferred) {
  std::lock_guard lock(box_->m_);
  preferred_ = std::move(preferred);
}

namespace {

// Held messages go once the sender's clock window is over.
template <class Held>
void drop_old(std::vector<Held>& held, std::int64_t now) {
  std::erase_if(held, [now](const Held& h) { return now - h.msg.ts > remote_proto::MESSAGE_WINDOW_SECS; });
}

}  // namespace

bool Mailbox::route(Message& msg, std::int64_t now) {
  auto it = std::find_if(slots_.begin(), slots_.end(), [&](Slot* s) { return s->filter_(msg); });
  if (it == slots_.end()) return false;
  Slot& s = **it;
  drop_old(s.held_, now);
  bool preferred = s.preferred_ && s.preferred_(msg);
  auto alike = std::count_if(s.held_.begin(), s.held_.end(),
                             [&](const Slot::Held& h) { return h.preferred == preferred; });
  if (static_cast<std::size_t>(alike) >= (preferred ? SLOT_PREFERRED_LIMIT : SLOT_OTHERS_LIMIT)) return false;
  s.held_.push_back(Slot::Held{std::move(msg), preferred});
  return true;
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
    drop_old(held_, signal_->clock());
    if (held_.empty()) return std::nullopt;
    std::vector<Message> batch;
    for (Held& h : held_) batch.push_back(std::move(h.msg));
    held_.clear();
    return Result<std::vector<Message>>(std::move(batch));
  };
  if (auto r = hand_out()) return std::move(*r);

  if (!box.polling_) {
    box.polling_ = true;
    waiting_ = true;
    lock.unlock();
    std::optional<Result<void>> got_or;
    auto route_one = [&box, this](Message& m) {
      std::lock_guard l(box.m_);
      return box.route(m, signal_->clock());
    };
    try {
      got_or.emplace(signal_->inbox_each(wait_secs, route_one));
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
    // What the reply brought was routed while it arrived.
    if (!got && signal_->cancelled()) {
      // Only this poller was cancelled: the others find nothing and poll again themselves.
      failure_ = got.error();
    } else if (!got) {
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
