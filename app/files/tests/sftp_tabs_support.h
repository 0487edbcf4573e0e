// What the file-panel tests share: the real dispatcher over a headless application with a vault, an
// OpenSSH server on loopback whose files are this machine's, a saved connection to it, SSH tabs
// opened on it, and readers of the events the commands emit.
#pragma once
#include <gtest/gtest.h>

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
