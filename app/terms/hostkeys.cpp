#include "app/terms/hostkeys.h"

#include <algorithm>
#include <limits>

#include "app/terms/prompts.h"
#include "base/unicode.h"
#include "vault/vault.h"

namespace zd::commands {

std::string hostkey_name(std::string_view host, std::uint16_t port) {
  return unicode::to_lower(host) + ":" + std::to_string(port);
}

HostKeyVerdict judge_hostkey(const std::optional<Json>& stored, std::string_view fingerprint) {
  if (!stored) return {};
  auto known = stored->is_object() ? json::get_string(*stored, "fingerprint") : std::nullopt;
  if (known && *known == fingerprint) return {.trusted = true};
  return {.changed_from = known.value_or("")};
}

Json hostkey_data(std::string_view host, std::uint16_t port, std::string_view algorithm, std::string_view fingerprint) {
  return Json{{"host", host}, {"port", port}, {"algorithm", algorithm}, {"fingerprint", fingerprint}};
}

Json hostkey_entry(std::string_view id, const Json& data) {
  Json e{{"id", id}};
  for (const char* key : {"host", "port", "algorithm", "fingerprint"}) {
    const Json* v = data.is_object() ? json::member(data, key) : nullptr;
    e[key] = v ? *v : Json(nullptr);
  }
  return e;
}

void sort_hostkey_entries(std::vector<Json>& entries) {
  auto key = [](const Json& e) {
    std::string host = unicode::to_lower(json::get_string(e, "host").value_or(""));
    std::uint64_t port = json::as_unsigned(e.at("port"), std::numeric_limits<std::uint64_t>::max()).value_or(0);
    return std::pair(std::move(host), port);
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const Json& a, const Json& b) { return key(a) < key(b); });
}

std::string locked_text() { return s(vault::VaultError(vault::VaultErrc::Locked)); }

rt::Task<bool> ask_hostkey(shell::App& app, std::shared_ptr<AppState> st, ssh::HostKeyFacts facts,
                           std::shared_ptr<std::atomic<bool>> locked) {
  // Without a vault nothing is trusted and nothing can be stored; a locked one knows but cannot say.
  auto blind = with_vault(*st, [&](vault::Vault& v) {
    return v.blind_id(HOSTKEY_KIND, hostkey_name(facts.host, facts.port));
  });
  std::optional<Json> stored;
  bool is_locked = !blind && blind.error() == locked_text();
  std::string id = blind.value_or("");
  if (!id.empty()) {
    auto rec = with_vault(*st, [&](vault::Vault& v) { return v.get(id); });
    if (rec && *rec) stored = (*rec)->data;
    is_locked = !rec && rec.error() == locked_text();
  }
  if (is_locked) {
    if (locked) locked->store(true);
    co_return false;
  }
  HostKeyVerdict verdict = judge_hostkey(stored, facts.fingerprint);
  if (verdict.trusted) co_return true;
  // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
  HostKeyQuestion question{facts.host, facts.port, facts.algorithm, facts.fingerprint, verdict.changed_from};
  bool accepted = co_await prompt_hostkey(app, st, std::move(question));
  if (!accepted) co_return false;
  // A key that cannot be stored is still accepted for this connection.
  if (!id.empty())
    (void)with_vault(*st, [&](vault::Vault& v) {
      return v.put(id, HOSTKEY_KIND, hostkey_data(facts.host, facts.port, facts.algorithm, facts.fingerprint));
    });
  st->sync_notify.notify_one();
  co_return true;
}

ssh::HostKeyCheck hostkey_check(shell::App& app, std::shared_ptr<AppState> st,
                                std::shared_ptr<std::atomic<bool>> locked) {
  return [app = &app, st = std::move(st), locked = std::move(locked)](ssh::HostKeyFacts facts) {
    return ask_hostkey(*app, st, std::move(facts), locked);
  };
}

Result hostkeys_list(Ctx& ctx, const Args&) {
  auto records = with_vault(*ctx.state, [](vault::Vault& v) { return v.list(HOSTKEY_KIND); });
  if (!records) return std::unexpected(records.error());
  std::vector<Json> entries;
  for (const auto& r : *records) entries.push_back(hostkey_entry(r.id, r.data));
  sort_hostkey_entries(entries);
  return Json(std::move(entries));
}

Result hostkey_forget(Ctx& ctx, const Args& a) {
  std::string id = a.text("id");
  auto rec = with_vault(*ctx.state, [&](vault::Vault& v) { return v.get(id); });
  if (!rec) return std::unexpected(rec.error());
  if (!*rec || (*rec)->kind != HOSTKEY_KIND) return std::unexpected("not a trusted host key");
  auto deleted = with_vault(*ctx.state, [&](vault::Vault& v) { return v.delete_record(id); });
  ctx.state->sync_notify.notify_one();
  if (!deleted) return std::unexpected(deleted.error());
  return Json(nullptr);
}

}  // namespace zd::commands
