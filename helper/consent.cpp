#include "helper/consent.h"

#include <mutex>
#include <optional>
#include <set>

#include "helper/agent_unit.h"
#include "helper/run.h"

namespace zd::helper {
namespace fs = std::filesystem;

namespace {

std::mutex consent_lock;
std::set<uid_t> consent_under_way;

}  // namespace

std::optional<ConsentTurn> ConsentTurn::take(uid_t uid) {
  std::lock_guard l(consent_lock);
  if (!consent_under_way.insert(uid).second) return std::nullopt;
  return ConsentTurn(uid);
}

ConsentTurn::~ConsentTurn() {
  if (!uid_) return;
  std::lock_guard l(consent_lock);
  consent_under_way.erase(*uid_);
}

std::string polkit_action_text() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
         "<!-- Zavik Deck Helper. Installed by Zavik Deck's helper. -->\n"
         "<policyconfig>\n"
         "  <vendor>Zavik Deck</vendor>\n"
         "  <action id=\"" + std::string(LOGIN_SCREEN_ACTION) + "\">\n"
         "    <description>Reach this computer at the login screen</description>\n"
         "    <message>Authentication is required to let your other computers reach this computer at the login "
         "screen</message>\n"
         "    <defaults>\n"
         "      <allow_any>no</allow_any>\n"
         "      <allow_inactive>no</allow_inactive>\n"
         "      <allow_active>auth_admin_keep</allow_active>\n"
         "    </defaults>\n"
         "  </action>\n"
         "</policyconfig>\n";
}

std::expected<void, std::string> install_polkit_action(const Paths& p) {
  std::string text = polkit_action_text();
  if (read_small(p.polkit_action()) == text) return {};
  std::error_code ec;
  fs::create_directories(p.polkit_action().parent_path(), ec);
  return write_root_file(p.polkit_action(), text, 0644);
}

bool polkit_allows(const Paths& p, const Caller& c) {
  if (c.start.empty()) return false;
  std::string subject = std::to_string(c.pid) + "," + c.start + "," + std::to_string(c.uid);
  auto rc = run_program({p.pkcheck.string(), "--action-id", std::string(LOGIN_SCREEN_ACTION), "--process", subject,
                         "--allow-user-interaction"},
                        std::chrono::steady_clock::now() + CONSENT_TIMEOUT);
  return rc && *rc == 0;
}

}  // namespace zd::helper
