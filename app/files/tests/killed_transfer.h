// An application killed in the middle of a transfer: the test program runs itself again as that
// application (the test KilledApplication.TransfersUntilKilled, which does nothing unless asked
// to), which opens a tab on a saved connection of a vault, sends a folder or fetches a file, and
// says so once a given number of bytes has gone; then it is killed with SIGKILL.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "libs/term/tests/support.h"

namespace zd::testing {

inline constexpr std::string_view KILL_ME = "transferring: kill me now";

struct KilledTransfer {
  std::filesystem::path vault;  // unlocked with the passphrase the tests' vaults have
  std::string session;          // the saved connection
  std::string kind;             // "ssh" or "ftp"
  std::filesystem::path local;  // the folder sent; empty: `remote` is a file to download
  std::string remote;           // where to send it, or the file to download
  std::uint64_t after = 0;      // bytes moved before the kill
};

// This test program rerun as the application that transfers until it is killed.
inline std::vector<std::string> killed_app_argv(const KilledTransfer& k) {
  return {"/usr/bin/env",
          "ZD_KILLED_VAULT=" + k.vault.string(),
          "ZD_KILLED_SESSION=" + k.session,
          "ZD_KILLED_KIND=" + k.kind,
          "ZD_KILLED_LOCAL=" + k.local.string(),
          "ZD_KILLED_REMOTE=" + k.remote,
          "ZD_KILLED_AFTER=" + std::to_string(k.after),
          std::filesystem::read_symlink("/proc/self/exe").string(),
          "--gtest_filter=KilledApplication.TransfersUntilKilled"};
}

// Runs the application as described and kills it once `ready` holds (it says nothing itself, as
// no byte count is given); false when that never came.
inline bool kill_when(KilledTransfer k, const std::function<bool()>& ready) {
  k.after = std::numeric_limits<std::uint64_t>::max();
  term::test::Process app(killed_app_argv(k), {.pipe_stdout = true});
  bool reached = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       !reached && std::chrono::steady_clock::now() < end;) {
    reached = ready();
    if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  app.kill(SIGKILL);
  app.wait();
  return reached;
}

// Runs the application as described and kills it mid-transfer; false when it never got that far.
inline bool kill_mid_transfer(const KilledTransfer& k) {
  term::test::Process app(killed_app_argv(k), {.pipe_stdout = true});
  bool reached = app.wait_for_line([](const std::string& l) { return l == KILL_ME; }, std::chrono::seconds(120));
  app.kill(SIGKILL);
  app.wait();
  return reached;
}

}  // namespace zd::testing
