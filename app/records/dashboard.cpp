#include "app/records/dashboard.h"

#include <limits>
#include <set>

#include "app/core/commands.h"
#include "app/core/commands_app.h"
#include "app/records/sessions.h"
#include "vault/vault.h"

namespace zd::dashboard {

void touch(AppState& st, const std::string& id) {
  (void)commands::with_vault(st, [&](vault::Vault& v) { return touch_in(v, id); });
}

vault::VResult<void> touch_in(vault::Vault& v, const std::string& id) {
  commands::UsageMap usage = commands::session_usage(v);
  if (usage.size() > USAGE_PRUNE_ABOVE) {
    auto records = v.list(commands::SESSION_KIND);
    if (!records) return std::unexpected(records.error());
    std::set<std::string> saved;
    for (const auto& r : *records) saved.insert(r.id);
    std::erase_if(usage, [&](const auto& e) { return !saved.contains(e.first); });
  }
  commands::Usage& u = usage[id];
  u.last_used = commands::now_secs();
  if (u.uses < std::numeric_limits<std::uint32_t>::max()) ++u.uses;
  std::string text = commands::write_usage(usage);
  return v.put_local(std::string(commands::SESSION_USAGE_ENTRY), as_bytes(text));
}

}  // namespace zd::dashboard
