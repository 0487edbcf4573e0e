// Access at the login screen through the commands, against the real helper daemon run as root.
// "systemctl" and "pkexec" are fakes that start and stop that daemon as systemd would; the
// authenticator secret sits in a private Secret Service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "app/core/tests/tabs_support.h"
#include "app/remote/prelogin.h"
#include "base/base64.h"
#include "base/tests/shell_output.h"
#include "helper/tests/support.h"
#include "platform/tests/private_keyring.h"
#include "remote-host/helper_install.h"
#include "remote-host/unattended.h"
#include "remote-host/unattended_keyring.h"
#include "rt/tests/run_sync.h"
#include "zd_paths.h"

namespace zd {
namespace {

using zd::testing::shell_output;

using namespace std::chrono_literals;
using testing::TabsApp;
namespace fs = std::filesystem;


std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

// The daemon serves only a caller whose program no user can replace: this one, run from a root-only copy.
[[maybe_unused]] const bool rerun = (helper::testing::rerun_from_root_only_copy(), true);

// The helper as root runs it: from a root-only copy of the one built here.
std::string installed_helper() { return helper::testing::root_only_copy(ZD_HELPER_PROGRAM).string(); }

// HOME stays the real one; the data folder is the keyring home's.
class PreloginKeyring : public platform::testing::PrivateKeyring {
 public:
  PreloginKeyring() : PrivateKeyring(/*set_home=*/false) {}
  void SetUp() override {
    unsetenv("ZAVIKTERM_DATA_DIR");
    PrivateKeyring::SetUp();
  }
};

[[maybe_unused]] auto* const keyring_env = ::testing::AddGlobalTestEnvironment(new PreloginKeyring);

// The helper's daemon is the program itself here: the test program stands in for the application.
class Prelogin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the helper daemon runs as root and checks its caller as root";
    // Root's alone wherever the clone lives: registration refuses a unit anyone else could replace.
    sys_ = helper::testing::make_root_only_dir();
    // The data folder must lie in the caller's home: the caller is root.
    data_ = fs::path("/root") / ("zdh-prelogin-" + std::to_string(::getpid()));
    fs::create_directories(data_);
    put(data_ / "remote-identity.key", std::string(64, 'k'), fs::perms(0600));
    socket_ = (sys_ / "helper.sock").string();
    put(sys_ / "unit.service", *daemon::daemon_unit_text(installed_helper()));
    put(sys_ / "bin/pkexec", "#!/bin/sh\necho \"$@\" >> " + (sys_ / "pkexec.args").string() + "\nexec \"$@\"\n",
        fs::perms(0755));
    put(sys_ / "bin/systemctl",
        "#!/bin/sh\nS=" + (sys_ / "unit.state").string() + "\n" +
            "case \"$1\" in\n"
            "  is-enabled) cat \"$S\" 2>/dev/null || echo disabled ;;\n"
            "  enable) echo enabled > \"$S\"; " + installed_helper() + " daemon </dev/null >/dev/null 2>>" +
            (sys_ / "daemon.log").string() + " & echo $! > " + (sys_ / "daemon.pid").string() + " ;;\n" +
            "  disable) echo disabled > \"$S\"; kill $(cat " + (sys_ / "daemon.pid").string() + ") ;;\n"
            "esac\nexit 0\n",
        fs::perms(0755));
    put(sys_ / "bin/agent-systemctl", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    std::error_code ec;
    const std::map<std::string, std::string> env = {
        {"ZAVIKTERM_SYSTEMCTL", (sys_ / "bin/systemctl").string()},
        {"ZAVIKTERM_PKEXEC", (sys_ / "bin/pkexec").string()},
        {"ZAVIKTERM_HELPER_UNIT", (sys_ / "unit.service").string()},
        {"ZAVIKTERM_HELPER_PROGRAM", installed_helper()},
        {"ZAVIKTERM_HELPER_SOCKET", socket_},
        {"ZAVIKTERM_HELPER_ROOT", (sys_ / "root").string()},
        {"ZAVIKTERM_HELPER_APP", fs::read_symlink("/proc/self/exe", ec).string()},
        {"ZAVIKTERM_HELPER_SYSTEMCTL", (sys_ / "bin/agent-systemctl").string()},
        {"ZAVIKTERM_HELPER_LOGIN_DISPLAY", ":99"},
        {"ZAVIKTERM_SYNC_SERVER", "http://127.0.0.1:9"},
    };
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    app_ = std::make_unique<TabsApp>(data_ / "vault.json");
  }

  void TearDown() override {
    app_.reset();
    stop_daemon();
    std::error_code ec;
    if (!data_.empty()) fs::remove_all(data_, ec);
    if (!sys_.empty()) fs::remove_all(sys_, ec);
  }

  void stop_daemon() {
    std::string pid = slurp(sys_ / "daemon.pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
    for (int i = 0; i < 100 && fs::exists(socket_); ++i) {
      // A stopped daemon leaves its socket file: gone once nothing answers.
      if (!prelogin::ask_options().socket_path.empty() && !daemon::ask(daemon::Status{}, prelogin::ask_options()))
        break;
      std::this_thread::sleep_for(20ms);
    }
  }

  void turn_on_unattended(bool on) {
    unattended::Config c;
    c.enabled = on;
    ASSERT_TRUE(unattended::save(data_, c));
    auto secret = unattended::new_secret();
    ASSERT_TRUE(secret);
    secret_ = b64_encode(secret->reveal());
    ASSERT_TRUE(unattended::store_secret(data_ / "vault.json", secret->reveal()));
  }

  Json status() {
    auto r = app_->call("remote_prelogin_status");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }

  fs::path record() const { return sys_ / "root/var/lib/zavikterm/prelogin.json"; }

  // When the daemon began to listen: its socket last changed when its mode was set, right after
  // binding. The epoch when there is none.
  std::chrono::system_clock::time_point listening_since() const {
    struct stat st{};
    if (::stat(socket_.c_str(), &st) != 0) return {};
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  }

  fs::path sys_, data_;
  std::string socket_, secret_;
  std::unique_ptr<TabsApp> app_;
};

TEST_F(Prelogin, NotRegisteredAsksNothing) {
  auto s = status();
  EXPECT_EQ(s["daemon"], 0);
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["mine"], true);
  EXPECT_EQ(s["filevault"], false);
  EXPECT_EQ(s["authrestart"], false);
  EXPECT_EQ(s["supported"], true);
  EXPECT_EQ(s["input"], false);
  EXPECT_EQ(s["screen"], false);
  EXPECT_FALSE(fs::exists(sys_ / "pkexec.args"));

  fs::remove(sys_ / "unit.service");
  EXPECT_EQ(status()["daemon"], 3);
  setenv("ZAVIKTERM_DATA_DIR", data_.c_str(), 1);
  EXPECT_EQ(status()["daemon"], -1);
  unsetenv("ZAVIKTERM_DATA_DIR");
}

TEST_F(Prelogin, EnableNeedsUnattendedAccessOn) {
  turn_on_unattended(false);
  auto r = app_->call("remote_prelogin_enable");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "turn on unattended access first");
  EXPECT_FALSE(fs::exists(sys_ / "pkexec.args"));
}

// On through the settings command, then off: and while the helper cannot be reached, "off" is
// refused and nothing is unregistered, since the agent it left would still serve.
TEST_F(Prelogin, OnAndOffHonestly) {
  turn_on_unattended(true);
  auto on = app_->call("remote_prelogin_enable");
  ASSERT_TRUE(on) << on.error() << slurp(sys_ / "daemon.log");
  EXPECT_EQ((*on)["daemon"], 1);
  EXPECT_EQ((*on)["running"], true);
  EXPECT_EQ((*on)["enabled"], true);
  EXPECT_EQ((*on)["mine"], true);
  EXPECT_EQ(slurp(sys_ / "pkexec.args"),
            (sys_ / "bin/systemctl").string() + " enable --now " + (sys_ / "unit.service").string() + "\n");
  auto rec = parse_strict(slurp(record()));
  ASSERT_TRUE(rec) << slurp(record());
  EXPECT_EQ((*rec)["owner_uid"], 0);
  EXPECT_EQ((*rec)["user_dir"], data_.string());
  EXPECT_EQ((*rec)["server"], "http://127.0.0.1:9");
  EXPECT_EQ((*rec)["totp"], secret_);

  stop_daemon();
  auto refused = app_->call("remote_prelogin_disable");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("the Zavik Deck helper is not running (")) << refused.error();
  EXPECT_EQ(slurp(sys_ / "unit.state"), "enabled\n");
  EXPECT_TRUE(fs::exists(record()));
  auto s = status();
  EXPECT_EQ(s["daemon"], 1);
  EXPECT_EQ(s["running"], false);

  // systemd starts the daemon again; now "off" goes through.
  shell_output((sys_ / "bin/systemctl").string() + " enable");
  for (int i = 0; i < 100 && !daemon::ask(daemon::Status{}, prelogin::ask_options()); ++i) std::this_thread::sleep_for(20ms);
  auto off = app_->call("remote_prelogin_disable");
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ((*off)["daemon"], 0);
  EXPECT_EQ((*off)["enabled"], false);
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(slurp(sys_ / "unit.state"), "disabled\n");
}

// A refused "enable" is not asked again, and a daemon registered for it is unregistered: none is
// left running for nobody. One that was registered before stays.
TEST_F(Prelogin, AFailedEnableUnregistersWhatItRegistered) {
  turn_on_unattended(true);
  setenv("ZAVIKTERM_SYNC_SERVER", "http://zdh.invalid", 1);
  for (bool registered_before : {false, true}) {
    if (registered_before) {
      shell_output((sys_ / "bin/systemctl").string() + " enable");
      for (int i = 0; i < 100 && !daemon::ask(daemon::Status{}, prelogin::ask_options()); ++i)
        std::this_thread::sleep_for(20ms);
    }
    fs::remove(sys_ / "pkexec.args");
    auto t0 = std::chrono::system_clock::now();
    auto r = app_->call("remote_prelogin_enable");
    ASSERT_FALSE(r) << registered_before;
    EXPECT_EQ(r.error(), "bad meeting point address") << registered_before;
    // Counted from when the daemon could answer: starting it is what a starved machine is slow at.
    // Asking again after its refusal would add a pause per try left, up to ten seconds in all.
    EXPECT_LT(std::chrono::system_clock::now() - std::max(t0, listening_since()),
              prelogin::ENABLE_TRIES * prelogin::ENABLE_PAUSE / 2)
        << registered_before;
    EXPECT_FALSE(fs::exists(record())) << registered_before;
    EXPECT_EQ(slurp(sys_ / "unit.state"), registered_before ? "enabled\n" : "disabled\n") << registered_before;
    EXPECT_EQ(slurp(sys_ / "pkexec.args"),
              registered_before ? "" : (sys_ / "bin/systemctl").string() + " enable --now " + (sys_ / "unit.service").string() + "\n" +
                  (sys_ / "bin/systemctl").string() + " disable --now io.zavikworks.zavikterm.daemon.service\n")
        << registered_before;
  }
  setenv("ZAVIKTERM_SYNC_SERVER", "http://127.0.0.1:9", 1);
}

// Turning unattended access on again hands the new secret to the helper; turning it off turns
// access at the login screen off with it.
TEST_F(Prelogin, NewSecretReachesTheHelperAndOffFollowsUnattendedAccess) {
  turn_on_unattended(true);
  ASSERT_TRUE(app_->call("remote_prelogin_enable"));
  const std::string first = secret_;
  turn_on_unattended(true);
  ASSERT_NE(secret_, first);
  rt::testing::run_sync(prelogin::refresh(app_->state_ptr()));
  auto rec = parse_strict(slurp(record()));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["totp"], secret_);

  rt::testing::run_sync(prelogin::off());
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(slurp(sys_ / "unit.state"), "disabled\n");
}

// Registering has root run what the unit says from then on. Checked every time, before anyone is
// asked for a password, and refused with the reason, also on the page instead of its button: when
// the unit is missing (a user's process that moved it could put its own there once the password is
// typed), is not a plain file, is not exactly the unit shipped with this install's path (however
// systemd would read the difference), or when a user could change it, the program or a folder
// above them, sticky or not.
TEST_F(Prelogin, RegistrationRefusesWhatAUserCouldChange) {
  turn_on_unattended(true);
  constexpr uid_t USER = 64'100;
  const fs::path home = sys_ / "opt";
  const fs::path app = home / "Zavik Deck.app";
  const fs::path unit = app / "Contents/Resources/io.zavikworks.zavikterm.daemon.service";
  const fs::path program = app / "Contents/Helpers/Zavik Deck Helper.app/Contents/MacOS/zavikterm-helper";
  setenv("ZAVIKTERM_HELPER_UNIT", unit.c_str(), 1);
  setenv("ZAVIKTERM_HELPER_PROGRAM", program.c_str(), 1);
  const std::string shipped = *daemon::daemon_unit_text(program);
  const std::string line = "ExecStart=\"" + program.string() + "\" daemon\n";
  ASSERT_NE(shipped.find(line), std::string::npos) << shipped;
  auto instead = [&](const std::string& lines) {
    std::string t = shipped;
    return t.replace(t.find(line), line.size(), lines);
  };
  struct Case {
    const char* name;
    std::string text;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"the unit is missing", shipped, [&] { fs::remove(unit); }},
      {"the unit is a folder", shipped, [&] {
         fs::remove(unit);
         fs::create_directory(unit);
       }},
      {"the unit is a link to the shipped one", shipped,
       [&] {
         fs::rename(unit, sys_ / "elsewhere.service");
         fs::create_symlink(sys_ / "elsewhere.service", unit);
       }},
      {"the unit is a user's", shipped, [&] { ::chown(unit.c_str(), USER, USER); }},
      {"the unit is writable by its group", shipped, [&] { ::chmod(unit.c_str(), 0664); }},
      {"the program is a user's", shipped, [&] { ::chown(program.c_str(), USER, USER); }},
      {"installed in a user's folder", shipped, [&] { ::chown(home.c_str(), USER, USER); }},
      {"installed under a sticky folder writable by all", shipped, [&] { ::chmod(home.c_str(), 01777); }},
      {"no program named", "[Service]\nType=simple\n", [] {}},
      {"two programs named", shipped + "[Service]\nExecStart=/bin/true\n", [] {}},
      {"a variable in the program's path", "[Service]\nExecStart=$HOME/zavikterm-helper daemon\n", [] {}},
      {"continued lines that hide the program", instead("Type=simple \\\n" + line + "ExecStart\\\n=/home/u/x.sh daemon\n"),
       [] {}},
      {"a quote inside the program's word", instead("ExecStart=\"" + program.string() + "\"x daemon\n"), [] {}},
      {"a program to run before it", instead(line + "ExecStartPre=/home/u/x.sh\n"), [] {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(home);
    fs::remove(sys_ / "elsewhere.service");
    put(program, "#!/bin/sh\n", fs::perms(0755));
    put(unit, c.text);
    c.spoil();
    EXPECT_EQ(status()["daemon"], 3) << c.name;
    auto r = app_->call("remote_prelogin_enable");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), daemon::NOT_INSTALLED_SAFELY) << c.name;
    EXPECT_FALSE(fs::exists(sys_ / "pkexec.args")) << c.name;
    EXPECT_FALSE(fs::exists(sys_ / "unit.state")) << c.name;
    EXPECT_FALSE(fs::exists(record())) << c.name;
  }
  // Shipped as written and root's alone, it may be registered.
  fs::remove_all(home);
  put(program, "#!/bin/sh\n", fs::perms(0755));
  put(unit, shipped);
  EXPECT_EQ(status()["daemon"], 0);
  EXPECT_TRUE(prelogin::installed_safely());
}

// The check sits in the one call that runs pkexec, right before it: a status that read "enabled" a
// moment earlier lets no unit a user could change through.
TEST_F(Prelogin, TheCheckRunsRightBeforePkexecWhateverTheStatusSaid) {
  ::chmod((sys_ / "unit.service").c_str(), 0666);
  fs::rename(sys_ / "bin/systemctl", sys_ / "bin/systemctl.real");
  const std::string once = (sys_ / "enabled.once").string();
  put(sys_ / "bin/systemctl",
      "#!/bin/sh\nif [ \"$1\" = is-enabled ] && [ -e " + once + " ]; then rm " + once + "; echo enabled; exit 0; fi\n" +
          "exec " + (sys_ / "bin/systemctl.real").string() + " \"$@\"\n",
      fs::perms(0755));
  for (bool said_enabled : {true, false}) {
    if (said_enabled) put(once, "");
    auto r = prelogin::set_daemon(true);
    if (!said_enabled) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), daemon::NOT_INSTALLED_SAFELY);
    }
    EXPECT_FALSE(fs::exists(sys_ / "pkexec.args")) << said_enabled;
    EXPECT_FALSE(fs::exists(sys_ / "unit.state")) << said_enabled;
  }
}

TEST_F(Prelogin, RequestPermissionsRunsTheHelper) {
  auto r = app_->call("remote_prelogin_request_permissions", {{"kind", "screen"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  setenv("ZAVIKTERM_HELPER_PROGRAM", (sys_ / "missing/Contents/MacOS/zavikterm-helper").c_str(), 1);
  auto missing = app_->call("remote_prelogin_request_permissions", {{"kind", "input"}});
  setenv("ZAVIKTERM_HELPER_PROGRAM", installed_helper().c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Zavik Deck Helper is missing from this copy of Zavik Deck");
}

}  // namespace
}  // namespace zd
