// What the tab and prompt tests share: a headless application with the real dispatcher and its
// own AppState, a private HOME, and waiting helpers.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/core/commands.h"
#include "app/core/state.h"
#include "base/tests/scoped_env.h"
#include "shell/headless/headless.h"
#include "vault/vault.h"

namespace zd::testing {

namespace fs = std::filesystem;
using shell::headless::HeadlessApp;
using namespace std::chrono_literals;

// A temporary folder that is removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zd-tabs-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A headless application whose commands go through the real dispatcher, with a fresh AppState.
class TabsApp {
 public:
  explicit TabsApp(fs::path vault_path = "/nonexistent/vault.json", shell::RunEventHandler on_run_event = {}) {
    shell::AppConfig cfg;
    cfg.version = "0.0.0-test";
    cfg.permissions = {{{"main", "detached-*"}, {"*"}}};
    shell::Hooks hooks;
    hooks.on_command = [this](shell::Call&& c) { return commands::command_dispatcher(*app_, std::move(c)); };
    hooks.on_run_event = std::move(on_run_event);
    app_ = std::make_unique<HeadlessApp>(cfg, hooks);
    state_ = AppState::create(std::move(vault_path));
    app_->state().manage(state_);
  }

  // Tabs still open are closed, and their streams awaited: their readers and pumps report to the
  // application, which must outlive them.
  ~TabsApp() {
    if (!state_) return;  // quit already
    auto ids = state_->terms.with([](auto& m) {
      std::vector<std::uint32_t> v;
      for (auto& [id, term] : m) v.push_back(id);
      return v;
    });
    for (auto id : ids) close_tab(id);
    // As the program does at quit: a job still ending (a cancel removing its partial files) may
    // report after the test is done, and must find the gate closed, not a freed application.
    (void)state_->activity->wait_idle(std::chrono::seconds(10));
    state_->activity->close_gate();
  }

  // Quits as the program does, with whatever tabs are still open: the run events of an exit, then
  // the shell goes, then the state.
  void quit() {
    app_->exit(0);
    app_.reset();
    state_.reset();
  }

  HeadlessApp& app() { return *app_; }
  AppState& state() { return *state_; }
  std::shared_ptr<AppState> state_ptr() { return state_; }

  // The "term-exit" of a tab, waiting for it up to `timeout`.
  std::optional<Json> term_exit(std::uint32_t id, std::chrono::milliseconds timeout = 15s) {
    std::optional<Json> found;
    auto end = std::chrono::steady_clock::now() + timeout;
    do {
      for (const auto& e : app_->events())
        if (e.name == "term-exit" && e.payload.at("id") == id) found = e.payload;
      if (found) break;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return found;
  }

  // Closes a tab and waits for the end of its stream; `limit` bounds the close itself.
  void close_tab(std::uint32_t id, std::chrono::milliseconds limit = 60s) {
    bool was_terminal = state_->terms.with([&](auto& m) {
      auto it = m.find(id);
      return it != m.end() && it->second.index() != 2;  // an FTP tab has no stream
    });
    auto r = call("term_close", {{"id", id}}, limit);
    EXPECT_TRUE(r) << r.error();
    if (was_terminal) {
      EXPECT_TRUE(term_exit(id)) << "no term-exit for tab " << id;
    }
  }

  HeadlessApp::Answer call(const std::string& name, Json args = Json::object(),
                           std::chrono::milliseconds timeout = 60s) {
    return app_->invoke_wait(name, std::move(args), "main", timeout);
  }

 private:
  std::unique_ptr<HeadlessApp> app_;
  std::shared_ptr<AppState> state_;
};

// Creates an unlocked vault at `path` and hands it to the application, as creating one would.
inline void give_vault(TabsApp& t, const fs::path& path) {
  auto created = vault::Vault::create(path, "correct horse battery staple");
  ASSERT_TRUE(created) << created.error().text();
  auto v = std::make_shared<vault::Vault>(std::move(created->vault));
  t.state().vault.with([&](std::shared_ptr<vault::Vault>& slot) { slot = std::move(v); });
}

// The vault of `t`, read from its file at start, unlocked as give_vault made it.
inline void unlock_vault(TabsApp& t) {
  t.state().vault.with([](std::shared_ptr<vault::Vault>& v) {
    ASSERT_TRUE(v);
    auto r = v->unlock("correct horse battery staple");
    ASSERT_TRUE(r) << r.error().text();
  });
}

inline std::size_t count_in(TabsApp& t, std::string_view name) {
  std::size_t n = 0;
  for (const auto& e : t.app().events()) n += e.name == name;
  return n;
}

// Opens an SSH tab of `t` on a saved connection, trusting the server's key when it is asked; the
// tab's output goes to a channel kept in `channels`.
template <class Channels>
std::uint32_t open_tab_of(TabsApp& t, const std::string& session, Channels& channels) {
  using namespace std::chrono_literals;
  std::size_t prompts = count_in(t, "hostkey-prompt");
  auto ch = t.app().new_channel();
  channels.push_back(ch);
  auto answer = t.app().invoke("term_open_ssh", {{"sessionId", session},
                                                 {"cols", 80},
                                                 {"rows", 24},
                                                 {"onData", HeadlessApp::channel_arg(*ch)}});
  while (answer.wait_for(50ms) != std::future_status::ready) {
    if (count_in(t, "hostkey-prompt") > prompts) {
      auto ev = t.app().wait_event("hostkey-prompt", 1s, prompts++);
      t.call("hostkey_decide", {{"requestId", ev->payload.at("request_id")}, {"accept", true}});
    }
  }
  auto r = answer.get();
  EXPECT_TRUE(r) << r.error();
  return r ? r->get<std::uint32_t>() : 0;
}

// Polls `pred` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Runs a task on the runtime and hands its result back to the test thread.
template <class T>
std::future<T> run_task(rt::Task<T> task) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  rt::spawn(
      [](rt::Task<T> t, std::shared_ptr<std::promise<T>> p) -> rt::Task<void> {
        T v = co_await std::move(t);
        p->set_value(std::move(v));
      }(std::move(task), p),
      "test task");
  return f;
}

}  // namespace zd::testing
