#include "app/terms/prompts.h"

#include <atomic>

#include "base/random.h"

namespace zd::commands {
namespace {

std::atomic<std::chrono::steady_clock::duration::rep> g_expiry{
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(PROMPT_EXPIRY).count()};

// Keeps one reply slot registered under its request id for as long as the asking task waits. The
// slot goes when the wait ends or the task is abandoned, so nothing lingers in the map.
template <class T>
class PendingSlot {
 public:
  PendingSlot(Guarded<std::map<std::string, rt::OneShot<T>>>& map, std::string id, rt::OneShot<T> slot)
      : map_(map), id_(std::move(id)) {
    map_.with([&](auto& m) { m.insert_or_assign(id_, std::move(slot)); });
  }
  ~PendingSlot() {
    map_.with([&](auto& m) { m.erase(id_); });
  }
  PendingSlot(const PendingSlot&) = delete;
  PendingSlot& operator=(const PendingSlot&) = delete;

 private:
  Guarded<std::map<std::string, rt::OneShot<T>>>& map_;
  std::string id_;
};

// The slot is removed first, so an answer reaches at most one waiter and a late one finds nothing.
template <class T>
void answer(Guarded<std::map<std::string, rt::OneShot<T>>>& map, const std::string& id, T value) {
  std::optional<rt::OneShot<T>> slot = map.with([&](auto& m) -> std::optional<rt::OneShot<T>> {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    rt::OneShot<T> s = std::move(it->second);
    m.erase(it);
    return s;
  });
  if (slot) slot->send(std::move(value));
}

}  // namespace

std::chrono::steady_clock::duration prompt_expiry() { return std::chrono::steady_clock::duration(g_expiry.load()); }

void set_prompt_expiry(std::chrono::steady_clock::duration expiry) { g_expiry.store(expiry.count()); }

rt::Task<bool> prompt_hostkey(shell::App& app, std::shared_ptr<AppState> st, HostKeyQuestion q) {
  std::string id = zd::new_id();
  HostKeyAnswer slot;
  PendingSlot<bool> pending(st->hostkey_requests, id, slot);
  OJson event{{"request_id", id},
              {"host", q.host},
              {"port", q.port},
              {"algorithm", q.algorithm},
              {"fingerprint", q.fingerprint},
              {"changed_from", q.changed_from ? OJson(*q.changed_from) : OJson(nullptr)}};
  app.emit("hostkey-prompt", event);
  std::optional<bool> accepted = co_await slot.wait(prompt_expiry());
  bool result = accepted.value_or(false);
  co_return result;
}

rt::Task<std::optional<std::vector<std::string>>> prompt_codes(shell::App& app, std::shared_ptr<AppState> st,
                                                               OJson round) {
  std::string id = zd::new_id();
  CodeAnswer slot;
  PendingSlot<std::optional<std::vector<Secret>>> pending(st->code_requests, id, slot);
  OJson event{{"request_id", id}};
  if (round.is_object())
    for (auto it = round.begin(); it != round.end(); ++it) event[it.key()] = it.value();
  app.emit("otp-prompt", event);
  std::optional<std::optional<std::vector<Secret>>> answered = co_await slot.wait(prompt_expiry());
  std::optional<std::vector<std::string>> result;
  if (answered && *answered) {
    result.emplace();
    for (const Secret& code : **answered) result->emplace_back(code.reveal_text());
  }
  co_return result;
}

rt::Task<std::optional<std::vector<Secret>>> ask_otp(shell::App& app, std::shared_ptr<AppState> st,
                                                     ssh::AuthPrompt prompt) {
  OJson round = prompt.to_json();
  std::optional<std::vector<std::string>> answers = co_await prompt_codes(app, std::move(st), std::move(round));
  std::optional<std::vector<Secret>> out;
  if (answers) {
    out.emplace();
    for (std::string& a : *answers) out->push_back(Secret::take(std::move(a)));
  }
  co_return out;
}

ssh::OtpPrompter otp_prompter(shell::App& app, std::shared_ptr<AppState> st) {
  return [app = &app, st = std::move(st)](ssh::AuthPrompt prompt) { return ask_otp(*app, st, std::move(prompt)); };
}

Result hostkey_decide(Ctx& ctx, const Args& a) {
  answer(ctx.state->hostkey_requests, a.text("requestId"), a.boolean("accept"));
  return Json(nullptr);
}

Result otp_answer(Ctx& ctx, const Args& a) {
  std::optional<std::vector<Secret>> codes;
  if (auto texts = a.opt_texts("answers")) {
    codes.emplace();
    for (std::string& t : *texts) codes->push_back(Secret::take(std::move(t)));
  }
  answer(ctx.state->code_requests, a.text("requestId"), std::move(codes));
  return Json(nullptr);
}

}  // namespace zd::commands
