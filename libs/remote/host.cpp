#include "remote/host.h"

#include <algorithm>
#include <exception>
#include <type_traits>

#include "base/base64.h"
#include "base/unicode.h"
#include "remote-proto/codes.h"
#include "sync-proto/bytes.h"

namespace zd::remote {

using remote_proto::KIND_ANSWER;
using remote_proto::KIND_OFFER;
using remote_proto::KIND_REFUSAL;
using remote_proto::Refusal;

namespace {

constexpr std::size_t SESSION_MAX_BYTES = 64;
constexpr std::size_t NAME_MAX_CHARS = 60;

// Runs a meeting-point call on the blocking pool; a task that does not complete is a channel failure.
// Callers pass a named callable: g++ 12 may destroy temporaries of a co_await expression twice.
template <class F>
rt::Task<std::invoke_result_t<F>> on_pool(F fn) {
  using R = std::invoke_result_t<F>;
  std::optional<R> out;
  try {
    R r = co_await rt::blocking(std::move(fn));
    out.emplace(std::move(r));
  } catch (const std::exception& e) {
    out.emplace(fail(Error::channel(e.what())));
  }
  R result = std::move(*out);
  co_return result;
}

rt::Task<Result<void>> send_answer(std::shared_ptr<Signal> signal, Key32 to_sign, Key32 to_seal, Answer answer) {
  auto work = [signal, to_sign, to_seal, answer] { return signal->send_record(to_sign, to_seal, KIND_ANSWER, answer); };
  auto sent = co_await on_pool(std::move(work));
  co_return sent;
}

std::string cut_chars(std::string_view s, std::size_t n) {
  std::u32string chars = unicode::decode(s);
  if (chars.size() <= n) return std::string(s);
  chars.resize(n);
  return unicode::encode(chars);
}

}  // namespace

std::shared_ptr<void> Turns::take() {
  int n = left_.load();
  do {
    if (n <= 0) return nullptr;
  } while (!left_.compare_exchange_weak(n, n - 1));
  auto self = shared_from_this();
  return std::shared_ptr<void>(self.get(), [self](void*) { ++self->left_; });
}

rt::Task<Result<std::shared_ptr<Host>>> Host::start(std::shared_ptr<Signal> signal, Timings timings) {
  auto salt = sync_proto::rand_bytes<remote_proto::SALT_BYTES>();
  if (!salt) co_return fail(Error::remote(RemoteError(salt.error())));
  Salt s = *salt;
  auto work = [signal, s] { return signal->register_device(s); };
  auto id = co_await on_pool(std::move(work));
  if (!id) co_return fail(id.error());
  std::shared_ptr<Host> host(new Host());
  host->id_ = std::move(*id);
  host->code_ = remote_proto::session_code(signal->keys().sign_pk(), signal->keys().seal_pk(), s);
  host->signal_ = signal;
  host->timings_ = timings;
  host->offers_ = Mailbox::of(signal)->open(signal, [](const Message& m) { return m.kind == KIND_OFFER; });
  co_return host;
}

rt::Task<Result<Request>> Host::next_request(Preferred preferred) {
  for (;;) {
    {
      std::lock_guard l(held_m_);
      if (!held_.empty()) {
        Request r = std::move(held_.front());
        held_.pop_front();
        co_return r;
      }
    }
    auto slot = offers_;
    // Kept by the slot whatever the volume of the others, also when another caller's poll routes them.
    if (preferred) slot->prefer([preferred](const Message& m) { return preferred(m.from_sign); });
    unsigned wait = timings_.host_wait_secs;
    auto work = [slot, wait] { return slot->take(wait); };
    auto batch = co_await on_pool(std::move(work));
    if (!batch) co_return fail(batch.error());
    // Every offer of the reply goes to the caller's rules; none is turned away here for standing
    // behind another.
    std::vector<Request> offers;
    for (Message& m : *batch) {
      if (m.kind != KIND_OFFER) continue;
      auto offer = remote_proto::read_offer(m.body);
      if (!offer) continue;
      std::string name = offer->name;
      Request r{std::move(name), std::move(*offer), m.from_sign, m.from_seal};
      // A sender's newer offer is the one it still waits for; it takes the older one's place.
      auto same = std::find_if(offers.begin(), offers.end(), [&](const Request& o) { return o.from_sign == r.from_sign; });
      if (same != offers.end()) {
        *same = std::move(r);
      } else {
        offers.push_back(std::move(r));
      }
    }
    if (preferred)
      std::stable_partition(offers.begin(), offers.end(), [&](const Request& r) { return preferred(r.from_sign); });
    std::lock_guard l(held_m_);
    for (Request& r : offers) held_.push_back(std::move(r));
  }
}

void Host::leave() {
  offers_->leave();
  std::lock_guard l(held_m_);
  held_.clear();
}

rt::Task<Result<void>> Host::refuse_with(const Request& req, std::string code, std::string reason) {
  auto signal = signal_;
  Refusal refusal{req.offer.session, std::move(reason), std::move(code)};
  Key32 to_sign = req.from_sign, to_seal = req.from_seal;
  auto work = [signal, to_sign, to_seal, refusal] {
    return signal->send_record(to_sign, to_seal, KIND_REFUSAL, refusal);
  };
  auto sent = co_await on_pool(std::move(work));
  co_return sent;
}

rt::Task<Result<Session>> Host::accept_with_video_trust(const Request& req, PeerOptions options,
                                                       std::int64_t trusted_until) {
  auto signal = signal_;
  std::string session = req.offer.session;
  Key32 to_sign = req.from_sign, to_seal = req.from_seal;
  std::function<rt::Task<Result<void>>(std::string)> deliver = [signal, session, to_sign, to_seal,
                                                                 trusted_until](std::string answer_json) {
    return send_answer(signal, to_sign, to_seal, Answer{session, std::move(answer_json), trusted_until});
  };
  auto s = co_await answer_offer(req.offer.sdp, std::move(options), std::move(deliver));
  co_return s;
}

rt::Task<Result<FoundHost>> ask_in(std::shared_ptr<Signal> signal, std::string typed_id, std::string typed_code) {
  auto work = [signal, typed_id] { return signal->lookup(typed_id); };
  auto info = co_await on_pool(std::move(work));
  if (!info) co_return fail(info.error());
  auto keys = remote_proto::check_code(info->sign_pk, info->seal_pk, info->salt, typed_code);
  if (!keys) co_return fail(Error::remote(keys.error()));
  if (!info->online) co_return fail(Error::offline());
  FoundHost found{std::move(*info), keys->first, keys->second};
  co_return found;
}

rt::Task<Result<Answer>> exchange(std::shared_ptr<Signal> signal, Key32 host_sign, Key32 host_seal,
                                  std::optional<std::string> session, std::string name, std::string sdp,
                                  std::optional<UnattendedAuth> unattended, Timings timings) {
  // Holds the credentials until the exchange ends, however it ends; dropping it wipes them.
  auto offer = std::make_shared<Offer>();
  offer->unattended = std::move(unattended);
  std::string sid;
  if (session && !session->empty() && session->size() <= SESSION_MAX_BYTES) {
    sid = *session;
  } else {
    auto bytes = sync_proto::rand_bytes<12>();
    if (!bytes) co_return fail(Error::remote(RemoteError(bytes.error())));
    sid = b64_encode(ByteView(bytes->data(), bytes->size()));
  }
  offer->session = sid;
  offer->name = cut_chars(name, NAME_MAX_CHARS);
  offer->sdp = std::move(sdp);

  // Open before sending, so an answer fetched by this identity's hosting loop still reaches us.
  auto slot = Mailbox::of(signal)->open(signal, [host_sign, sid](const Message& m) {
    if (m.from_sign != host_sign || (m.kind != KIND_ANSWER && m.kind != KIND_REFUSAL)) return false;
    const Json* s = json::member(m.body, "session");
    return !s || !s->is_string() || s->get_ref<const std::string&>() == sid;
  });

  auto send = [signal, host_sign, host_seal, offer] {
    return signal->send_record(host_sign, host_seal, KIND_OFFER, *offer);
  };
  auto sent = co_await on_pool(std::move(send));
  if (!sent) co_return fail(sent.error());
  auto deadline = std::chrono::steady_clock::now() + timings.answer_deadline;

  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) co_return fail(Error::timeout());
    unsigned wait = timings.viewer_wait_secs;
    auto poll = [slot, wait, deadline] { return slot->take(wait, deadline); };
    auto batch = co_await on_pool(std::move(poll));
    if (!batch) co_return fail(batch.error());
    for (Message& m : *batch) {
      if (m.from_sign != host_sign) continue;
      if (m.kind == KIND_REFUSAL) {
        auto refusal = remote_proto::read_refusal(m.body);
        if (!refusal) co_return fail(Error::invalid("malformed refusal"));
        if (refusal->session != sid) continue;
        if (!refusal->code.empty()) co_return fail(Error::denied(refusal->code, refusal->reason));
        co_return fail(Error::refused(refusal->reason));
      }
      if (m.kind == KIND_ANSWER) {
        auto answer = remote_proto::read_answer(m.body);
        if (!answer) co_return fail(Error::invalid("malformed answer"));
        if (answer->session != sid) continue;
        Answer a = std::move(*answer);
        co_return a;
      }
    }
  }
}

rt::Task<Result<bool>> telegram_approval(std::shared_ptr<Signal> signal, std::string host_name,
                                         std::string controller, std::string number, Timings timings) {
  auto asking = [signal, host_name, controller, number] { return signal->tg_ask(host_name, controller, number); };
  auto ask = co_await on_pool(std::move(asking));
  if (!ask) co_return fail(ask.error());
  auto deadline = std::chrono::steady_clock::now() + timings.telegram_deadline;
  std::string id = *ask;
  for (;;) {
    auto reading = [signal, id] { return signal->tg_answer(id); };
    auto decision = co_await on_pool(std::move(reading));
    if (!decision) co_return fail(decision.error());
    if (*decision == "approved") co_return true;
    if (*decision == "denied" || *decision == "expired") co_return false;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
  }
}

}  // namespace zd::remote
