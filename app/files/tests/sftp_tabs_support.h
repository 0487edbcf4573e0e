// What the file-panel tests share: the real dispatcher over a headless application with a vault, an
// OpenSSH server on loopback whose files are this machine's, a saved connection to it, SSH tabs
// opened on it, and readers of the events the commands emit.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "app/core/tests/tabs_support.h"
#include "app/files/edit.h"
#include "app/files/transfers.h"
#include "ssh/tests/fixtures/sshd.h"

namespace zd::testing {

namespace sshfx = zd::ssh::testing;

class SftpTabsTest : public ::testing::Test {
 protected:
  SftpTabsTest()
      : home_("HOME", home_dir_.path().string()), config_("XDG_CONFIG_HOME", std::nullopt),
        state_home_("XDG_STATE_HOME", std::nullopt), t_(vault_dir_.path() / "vault.json") {
    key_ = sshfx::make_key(keys_.path(), "id_ed25519");
    sshd_.authorize(key_);
    give_vault(t_, vault_dir_.path() / "vault.json");
    auto saved = t_.call("session_save", {{"session", session_named("files")}});
    EXPECT_TRUE(saved) << saved.error();
    session_id_ = saved ? saved->get<std::string>() : "";
  }

  ~SftpTabsTest() override {
    transfers::set_progress_hook({});
    commands::set_edit_timing({});
  }

  // A saved connection to the test server as this user.
  Json session_named(const std::string& name) const {
    return Json{{"name", name},
                {"kind", "ssh"},
                {"host", "127.0.0.1"},
                {"port", sshd_.port()},
                {"user", sshfx::current_user()},
                {"auth", {{"type", "key_file"}, {"path", key_.private_key.string()}, {"passphrase", nullptr}}}};
  }

  // Opens an SSH tab on the saved connection, trusting the server's key when it is asked.
  std::uint32_t open_tab() { return open_tab_of(t_, session_id_, channels_); }
  // Uploads local/`name` into the remote folder on `tab`, paused at its first progress report with
  // bytes done: its partial file on the server holds part of it. Only one transfer may run.
  std::uint32_t upload_paused(std::uint32_t tab, const std::string& name) {
    auto asked = std::make_shared<std::once_flag>();
    TabsApp* t = &t_;
    transfers::set_progress_hook([asked, t](std::uint32_t id, std::uint64_t done) {
      if (done > 0) std::call_once(*asked, [&] { t->call("transfer_pause", {{"transferId", id}}); });
    });
    auto up = t_.call("sftp_upload", {{"termId", tab}, {"localPaths", {(local_.path() / name).string()}},
                                      {"remoteDir", rroot().string()}});
    EXPECT_TRUE(up) << up.error();
    const std::uint32_t id = up ? up->at(0).get<std::uint32_t>() : 0;
    wait_state(id, "paused");
    transfers::set_progress_hook({});
    return id;
  }
  // Saves the test connection again in `app`, as edited: its `field` set to `value`.
  void edit_connection(TabsApp& app, const std::string& field, const Json& value) {
    Json edited = session_named("files");
    edited["id"] = session_id_;
    edited[field] = value;
    auto saved = app.call("session_save", {{"session", edited}});
    ASSERT_TRUE(saved) << saved.error();
  }
  // Saves a connection like the test server's to `server` instead, and opens a tab on it: the
  // connection's id, and the tab.
  std::pair<std::string, std::uint32_t> open_tab_to(const sshfx::Sshd& server, const std::string& name) {
    Json rec = session_named(name);
    rec["port"] = server.port();
    auto saved = t_.call("session_save", {{"session", rec}});
    EXPECT_TRUE(saved) << saved.error();
    const std::string id = saved ? saved->get<std::string>() : "";
    return {id, open_tab_of(t_, id, channels_)};
  }

  std::size_t count(std::string_view name) { return count_in(t_, name); }

  // Every "sftp-progress" of one transfer, in order.
  std::vector<Json> progress_of(std::uint32_t id) {
    std::vector<Json> out;
    for (const auto& e : t_.app().events())
      if (e.name == "sftp-progress" && e.payload.at("transfer_id") == id) out.push_back(e.payload);
    return out;
  }
  // Waits for a view of the transfer in `state` and answers it.
  Json wait_state(std::uint32_t id, std::string_view state, std::chrono::milliseconds limit = 60s) {
    Json found;
    eventually(
        [&] {
          for (const auto& v : progress_of(id))
            if (v.at("state") == state) found = v;
          return !found.is_null();
        },
        limit);
    EXPECT_FALSE(found.is_null()) << "transfer " << id << " never reached " << state << "; last: "
                                  << (progress_of(id).empty() ? Json() : progress_of(id).back()).dump();
    return found;
  }

  // Waits for a view of the transfer in "error" after its first `seen` views and answers it (null
  // when none came).
  Json error_after(std::uint32_t id, std::size_t seen, std::chrono::milliseconds limit = 60s) {
    Json failed;
    eventually(
        [&] {
          auto views = progress_of(id);
          for (std::size_t i = seen; i < views.size(); ++i)
            if (views[i].at("state") == "error") failed = views[i];
          return !failed.is_null();
        },
        limit);
    return failed;
  }

  // Every "sftp-edit" of one edit, in order.
  std::vector<Json> edit_events(std::uint32_t id) {
    std::vector<Json> out;
    for (const auto& e : t_.app().events())
      if (e.name == "sftp-edit" && e.payload.at("edit_id") == id) out.push_back(e.payload);
    return out;
  }
  std::size_t edit_states(std::uint32_t id, std::string_view state) {
    std::size_t n = 0;
    for (const auto& e : edit_events(id)) n += e.at("state") == state;
    return n;
  }

  // The sftp-server processes the server runs for our sessions right now.
  std::size_t sftp_servers() const {
    std::string pid = sshfx::read_file(sshd_.dir() / "sshd.pid");
    std::size_t n = 0;
    for (pid_t p : sshfx::descendants(std::stoi(pid)))
      if (sshfx::read_file(fs::path("/proc") / std::to_string(p) / "comm") == "sftp-server\n") ++n;
    return n;
  }

  fs::path downloads() const { return home_dir_.path() / "Downloads"; }
  std::string r(const std::string& rel) const { return (remote_.path() / rel).string(); }
  const fs::path& rroot() const { return remote_.path(); }

  TempDir home_dir_, vault_dir_, keys_, remote_, local_;
  ScopedEnv home_, config_, state_home_;
  sshfx::KeyPair key_;
  sshfx::Sshd sshd_;
  TabsApp t_;
  std::string session_id_;
  std::vector<std::shared_ptr<shell::headless::MemoryChannel>> channels_;
};

}  // namespace zd::testing
