// Shared bits of the SSH end-to-end tests: running tasks to completion, host-key and prompt
// callbacks that record what they were asked, and hop builders.
#pragma once
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "ssh/connection.h"
#include "ssh/tests/fixtures/run_sync.h"
#include "ssh/tests/fixtures/scripted_server.h"
#include "ssh/tests/fixtures/sshd.h"

namespace zd::ssh::testing {

using namespace std::chrono_literals;

// What the host-key callback saw, and what it answers.
struct HostKeyLog {
  std::mutex m;
  std::vector<HostKeyFacts> seen;
  bool accept = true;
  std::vector<HostKeyFacts> facts() {
    std::lock_guard l(m);
    return seen;
  }
};

inline rt::Task<bool> answer_host_key(std::shared_ptr<HostKeyLog> log, HostKeyFacts f) {
  std::lock_guard l(log->m);
  log->seen.push_back(std::move(f));
  co_return log->accept;
}

inline HostKeyCheck host_key_check(std::shared_ptr<HostKeyLog> log) {
  return [log](HostKeyFacts f) { return answer_host_key(log, std::move(f)); };
}

inline HostKeyCheck accept_any() { return host_key_check(std::make_shared<HostKeyLog>()); }

// Answers prompts from a script: each call takes the next entry (none = cancel).
struct PromptScript {
  std::mutex m;
  std::vector<std::optional<std::vector<std::string>>> answers;
  std::vector<AuthPrompt> asked;
  std::size_t calls() {
    std::lock_guard l(m);
    return asked.size();
  }
};

inline rt::Task<std::optional<std::vector<Secret>>> answer_prompt(std::shared_ptr<PromptScript> s,
                                                                  AuthPrompt p) {
  std::optional<std::vector<Secret>> out;
  {
    std::lock_guard l(s->m);
    std::size_t i = s->asked.size();
    s->asked.push_back(std::move(p));
    if (i < s->answers.size() && s->answers[i]) {
      out.emplace();
      for (auto& a : *s->answers[i]) out->push_back(Secret::from(a));
    }
  }
  co_return out;
}

inline OtpPrompter prompter(std::shared_ptr<PromptScript> s) {
  return [s](AuthPrompt p) { return answer_prompt(s, std::move(p)); };
}

// One keyboard-interactive round of the scripted server: its questions and the answers it expects.
using Prompts = std::vector<std::pair<std::string, bool>>;

inline nlohmann::json round(Prompts prompts, std::vector<std::string> answers, std::string name = "",
                            std::string instructions = "") {
  nlohmann::json ps = nlohmann::json::array();
  for (auto& [t, e] : prompts) ps.push_back({t, e});
  return {{"name", name}, {"instructions", instructions}, {"prompts", ps}, {"answers", answers}};
}

inline nlohmann::json rounds(std::vector<nlohmann::json> r) { return nlohmann::json(r); }

inline ConnectParams hop(std::uint16_t port, AuthMethod auth, std::string host = "127.0.0.1") {
  ConnectParams p;
  p.host = std::move(host);
  p.user = current_user();
  p.auth = std::move(auth);
  p.port = port;
  return p;
}

using ConnectResult = std::expected<std::shared_ptr<SshConnection>, SshError>;

inline ConnectResult connect(std::vector<ConnectParams> hops, HostKeyCheck check = accept_any(),
                             OtpPrompter p = {}) {
  return run_sync(SshConnection::connect_chain_with(std::move(hops), std::move(p), std::move(check)));
}

// The thread and descriptor counts before an operation, after the runtime's own threads have started.
struct Baseline {
  std::size_t fds, threads;
  std::string fd_list;
  static Baseline take() {
    run_sync(rt::sleep_for(1ms));
    return {open_fd_count(), thread_count(), open_fd_list()};
  }
};

// Whatever an operation opened is gone again: its I/O thread and every descriptor.
inline void expect_nothing_left(const Baseline& before) {
  EXPECT_TRUE(wait_for([&] { return open_fd_count() <= before.fds && thread_count() <= before.threads; }, 2s))
      << "threads " << thread_count() << " (was " << before.threads << ")\nfds now:\n"
      << open_fd_list() << "fds before:\n"
      << before.fd_list;
}

inline std::string error_text(const ConnectResult& r) {
  return r ? std::string("connected") : r.error().text();
}

}  // namespace zd::ssh::testing
