#include "app/core/state.h"

#include <cstdio>

#include "vault/vault.h"

namespace zd {

OJson SyncUi::to_json() const {
  OJson j;
  j["running"] = running;
  j["last_pulled"] = last_pulled;
  j["last_pushed"] = last_pushed;
  j["last_conflicts"] = last_conflicts;
  j["last_invalid"] = last_invalid;
  j["last_skipped"] = last_skipped;
  j["last_error"] = last_error ? OJson(*last_error) : OJson(nullptr);
  j["rotation_pending"] = rotation_pending;
  j["pending_joins"] = OJson::parse(pending_joins.dump());
  return j;
}

TabActivity::Token::~Token() {
  {
    std::lock_guard l(a_->m_);
    --a_->live_;
  }
  a_->cv_.notify_all();
}

std::shared_ptr<TabActivity::Token> TabActivity::hold() {
  {
    std::lock_guard l(m_);
    ++live_;
  }
  return std::make_shared<Token>(shared_from_this());
}

bool TabActivity::wait_idle(std::chrono::steady_clock::duration limit) {
  std::unique_lock l(m_);
  return cv_.wait_for(l, limit, [this] { return live_ == 0; });
}

void TabActivity::close_gate() {
  std::lock_guard l(gate_);
  open_ = false;
}

std::shared_ptr<AppState> AppState::create(std::filesystem::path vault_path) {
  auto s = std::make_shared<AppState>();
  s->vault_path = std::move(vault_path);
  // Transfers run in the window app only; the background host leaves their records to it.
  if (s->vault_path.is_absolute() && !BACKGROUND_HOST.load()) {
    s->job_logs = std::make_shared<JobLogs>(s->vault_path.parent_path() / "transfers");
    s->job_logs->load();
  }
  std::error_code ec;
  if (std::filesystem::is_regular_file(s->vault_path, ec)) {
    auto v = vault::Vault::open(s->vault_path);
    if (v)
      *s->vault.lock() = std::make_shared<vault::Vault>(std::move(*v));
    else  // kept as "no vault", but the reason must not be lost: the file is still there
      std::fprintf(stderr, "the vault file %s could not be opened: %s\n", s->vault_path.c_str(),
                   v.error().text().c_str());
  }
  return s;
}

}  // namespace zd
