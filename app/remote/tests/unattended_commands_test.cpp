// The unattended-access commands through the dispatcher: enrolment read back from the QR drawing by
// zbarimg and confirmed with a code from oathtool, the secret in a private gnome-keyring, the
// password change, turning off, and Telegram against the fake meeting point; sync set up on the fake
// sync server.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "app/core/tests/records_support.h"
#include "app/remote/devices.h"
#include "app/remote/remote.h"
#include "app/sync/sync.h"
#include "base/base32.h"
#include "base/base64.h"
#include "base/hex.h"
#include "base/tests/shell_output.h"
#include "fixtures/meeting_point.h"
#include "platform/tests/private_keyring.h"
#include "remote-host/unattended.h"
#include "remote-host/unattended_keyring.h"
#include "sync-client/tests/support.h"

using namespace zd;
using namespace zd::testing;
using zd::remote::testing::MeetingPoint;
using zd::sync_client::testing::FakeServer;

namespace {

using zd::testing::shell_line;

const std::string PASSPHRASE = "test passphrase";
const std::string GOOD_PASSWORD = "Unattended-Pass-42";
const std::string SYNC_FIRST =
    "Turn on sync first (Settings ▸ Sync): your other computers find this one through your account.";
const std::string EXPIRED = "start again: the 2FA setup expired";
const std::string BAD_CODE = "That code does not match. Check the time on both devices and type the newest code.";


[[maybe_unused]] auto* const keyring_env =
    ::testing::AddGlobalTestEnvironment(new zd::platform::testing::PrivateKeyring);

// One computer with sync set up and its remote-desktop state registered.
struct Computer : RecordsApp {
  explicit Computer(FakeServer* sync_server) {
    app().state().manage(std::make_shared<RemoteState>());
    if (sync_server) {
      auto r = call("sync_setup_first", Json{{"server", sync_server->base()},
                                             {"setupToken", "test-setup-token"},
                                             {"deviceName", "A"}});
      EXPECT_TRUE(r) << r.error();
    }
  }
  fs::path dir() { return remote::data_dir(state()); }
  std::string own_pk() {
    auto k = remote::identity(state());
    auto pk = k->sign_pk();
    return b64_encode(ByteView(pk.data(), pk.size()));
  }
  HeadlessApp::Answer enable(const std::string& code, const std::string& password = GOOD_PASSWORD,
                             const std::string& passphrase = PASSPHRASE) {
    return call("remote_unattended_enable", Json{{"passphrase", passphrase}, {"password", password}, {"code", code}});
  }
};

std::string totp(const std::string& b32) { return shell_line("oathtool --totp -b " + b32); }

// A code that is certainly wrong now: the current one with its last digit changed.
std::string wrong_code(const std::string& b32) {
  std::string c = totp(b32);
  c.back() = c.back() == '0' ? '1' : '0';
  return c;
}

}  // namespace

// The drawing reads back as the enrolment address, drawn with whole-pixel modules as small as keep it
// at least 220 px wide, black on white.
TEST(UnattendedEnrol, QrReadsBackAsTheEnrolmentAddress) {
  Computer a(nullptr);
  auto begun = a.call("remote_unattended_begin");
  ASSERT_TRUE(begun) << begun.error();
  std::string secret = begun->at("secret");
  std::string svg = begun->at("qr");
  ASSERT_EQ(secret.size(), 32u);
  auto raw = b32_decode(secret);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 20u);
  std::string want = unattended::otpauth_uri(*raw, sync::sync_default_name());

  TempDir dir;
  std::ofstream(dir.path() / "qr.svg") << svg;
  std::string png = (dir.path() / "qr.png").string();
  shell_line("rsvg-convert -o " + png + " " + (dir.path() / "qr.svg").string());
  EXPECT_EQ(shell_line("zbarimg --quiet --raw " + png), want);

  auto attr = [&](const std::string& name) {
    auto at = svg.find(" " + name + "=\"");
    EXPECT_NE(at, std::string::npos) << name;
    return std::stoi(svg.substr(at + name.size() + 3));
  };
  int side = attr("width");
  EXPECT_EQ(attr("height"), side);
  EXPECT_GE(side, 220);
  EXPECT_NE(svg.find("fill=\"#ffffff\""), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#000000\""), std::string::npos);
  // The module side is the first step of the first square; smaller by one pixel would not reach 220.
  auto h = svg.find('h', svg.find(" d=\"M"));
  int px = std::stoi(svg.substr(h + 1));
  ASSERT_EQ(side % px, 0);
  int modules = side / px;
  EXPECT_LT((px - 1) * modules, 220);
  // Version 1 to 40 with the quiet zone: 21 + 4k + 8 modules.
  EXPECT_EQ((modules - 8 - 21) % 4, 0);

  // A new begin replaces the secret.
  auto again = a.call("remote_unattended_begin");
  ASSERT_TRUE(again);
  EXPECT_NE(again->at("secret"), secret);
}

TEST(UnattendedEnrol, RefusalsInOrderThenOnAndOff) {
  FakeServer sync_server;
  MeetingPoint mp;
  ScopedEnv env("ZAVIKTERM_SYNC_SERVER", mp.url());

  Computer lonely(nullptr);
  ASSERT_TRUE(lonely.call("remote_unattended_begin"));
  EXPECT_EQ(lonely.enable("123456").error(), SYNC_FIRST);

  Computer a(&sync_server);
  EXPECT_EQ(a.enable("123456").error(), EXPIRED);  // no begin yet: nothing written
  EXPECT_FALSE(fs::exists(a.dir() / "remote-unattended.json"));
  auto begun = a.call("remote_unattended_begin");
  ASSERT_TRUE(begun);
  std::string secret = begun->at("secret");

  struct Case {
    std::string name, passphrase, password, code, error;
  };
  const Case refusals[] = {
      {"wrong passphrase", "not it", GOOD_PASSWORD, totp(secret), "That is not your passphrase."},
      {"weak password", PASSPHRASE, "short", totp(secret), "The unattended password needs at least 12 characters."},
      {"no symbol", PASSPHRASE, "Abcdefghijk1", totp(secret), "The unattended password needs a symbol, such as ! or #."},
      {"wrong code", PASSPHRASE, GOOD_PASSWORD, wrong_code(secret), BAD_CODE},
  };
  for (const auto& c : refusals) {
    auto r = a.enable(c.code, c.password, c.passphrase);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_FALSE(unattended::load(a.dir()).enabled) << c.name;
  }

  // Telegram was on before: enabling drops it.
  unattended::Config old;
  old.telegram = true;
  old.trusted["someone"] = unattended::now() + 1000;
  ASSERT_TRUE(unattended::save(a.dir(), old));

  // The pending secret outlived the refusals; a code from the authenticator turns it on.
  auto on = a.enable(totp(secret));
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(*on, Json(nullptr));
  unattended::Config c = unattended::load(a.dir());
  EXPECT_TRUE(c.enabled);
  EXPECT_FALSE(c.telegram);
  EXPECT_TRUE(c.trusted.empty());
  EXPECT_NEAR(static_cast<double>(c.last_step), static_cast<double>(unattended::now() / 30), 1.0);
  EXPECT_TRUE(unattended::password_matches(c, GOOD_PASSWORD));
  auto kept = unattended::load_secret(a.state().vault_path);
  ASSERT_TRUE(kept);
  EXPECT_EQ(b32_encode(kept->reveal()), secret);
  // The record says so, and the password is saved for this computer's key.
  auto records = remote::account_records(a.state());
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_TRUE((*records)[0].unattended);
  auto saved = remote::saved_password(a.state(), a.own_pk());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->reveal_text(), GOOD_PASSWORD);
  // The secret was used up.
  EXPECT_EQ(a.enable(totp(secret)).error(), EXPIRED);

  auto status = a.call("remote_unattended_status");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->at("enabled").get<bool>());
  EXPECT_TRUE(status->at("sync_ready").get<bool>());
  EXPECT_EQ(status->at("locked_until"), 0);
  EXPECT_EQ(status->at("background"), 1);  // the background host's login item, in this test's home
  ASSERT_EQ(status->at("log").size(), 1u);
  EXPECT_EQ(status->at("log")[0]["event"], "enabled");
  EXPECT_EQ(status->at("log")[0]["who"], "this computer");

  // Changing the password ends every trust and the lock, keeps the last step.
  c.trusted["viewer"] = unattended::now() + 1000;
  c.fails = 3;
  c.locked_until = unattended::now() + 500;
  ASSERT_TRUE(unattended::save(a.dir(), c));
  EXPECT_EQ(a.call("remote_unattended_password", Json{{"passphrase", "nope"}, {"password", "Another-Pass-77"}}).error(),
            "That is not your passphrase.");
  auto changed = a.call("remote_unattended_password", Json{{"passphrase", PASSPHRASE}, {"password", "Another-Pass-77"}});
  ASSERT_TRUE(changed) << changed.error();
  unattended::Config after = unattended::load(a.dir());
  EXPECT_TRUE(after.trusted.empty());
  EXPECT_EQ(after.fails, 0u);
  EXPECT_EQ(after.locked_until, 0);
  EXPECT_EQ(after.last_step, c.last_step);
  EXPECT_TRUE(unattended::password_matches(after, "Another-Pass-77"));
  EXPECT_EQ(remote::saved_password(a.state(), a.own_pk())->reveal_text(), "Another-Pass-77");

  // Off: everything back to the default, the secret and the saved password gone.
  ASSERT_TRUE(a.call("remote_unattended_disable"));
  EXPECT_EQ(unattended::load(a.dir()), unattended::Config{});
  EXPECT_FALSE(unattended::load_secret(a.state().vault_path));
  EXPECT_FALSE(remote::saved_password(a.state(), a.own_pk()));
  EXPECT_FALSE((*remote::account_records(a.state()))[0].unattended);
  auto log = unattended::read_log(a.dir(), 10);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].event, "disabled");
  EXPECT_EQ(log[1].event, "password_changed");
  EXPECT_EQ(log[2].event, "enabled");

  EXPECT_EQ(a.call("remote_unattended_status")->at("background"), 0);

  // Off: a password change is refused before the passphrase is looked at.
  EXPECT_EQ(a.call("remote_unattended_password", Json{{"passphrase", "nope"}, {"password", GOOD_PASSWORD}}).error(),
            "unattended access is off");
}

TEST(UnattendedStatus, CountsOnlyLiveTrustAndLocks) {
  Computer a(nullptr);
  std::int64_t now = unattended::now();
  unattended::Config c;
  c.enabled = true;
  c.locked_until = now - 1;
  c.trusted = {{"gone", now - 5}, {"ends-now", now}, {"live", now + 60}};
  ASSERT_TRUE(unattended::save(a.dir(), c));
  auto s = a.call("remote_unattended_status");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->at("locked_until"), 0);
  EXPECT_EQ(s->at("trusted"), 1);
  EXPECT_FALSE(s->at("sync_ready").get<bool>());
  c.locked_until = now + 300;
  ASSERT_TRUE(unattended::save(a.dir(), c));
  EXPECT_EQ(a.call("remote_unattended_status")->at("locked_until"), now + 300);
}

// Strangers may offer as often as they like: the page still shows the account's own lines, and
// only a few of theirs, newest first.
TEST(UnattendedStatus, StrangersOffersLeaveTheAccountsLinesOnThePage) {
  Computer a(nullptr);
  for (int i = 0; i < 3; ++i) unattended::log_at(a.dir(), "connected", "Desk", 100 + i);
  constexpr int ASKED = 200;
  for (int i = 0; i < ASKED; ++i)
    unattended::log_at(a.dir(), "refused:not_account", unattended::stranger_who("Stranger " + std::to_string(i)),
                       1000 + i);
  auto s = a.call("remote_unattended_status");
  ASSERT_TRUE(s);
  const Json& log = s->at("log");
  int mine = 0, strangers = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    mine += log[i].at("who") == "Desk";
    strangers += log[i].at("who").get<std::string>().ends_with(unattended::STRANGER_SUFFIX);
    if (i > 0) {
      EXPECT_LT(log[i].at("ts"), log[i - 1].at("ts")) << "newest first";
    }
  }
  EXPECT_EQ(mine, 3);
  EXPECT_GT(strangers, 0);
  EXPECT_LT(strangers, 30);
  EXPECT_EQ(log[0].at("ts"), 1000 + ASKED - 1);
}

TEST(UnattendedTelegram, LinkSwitchAndUnlink) {
  MeetingPoint mp;
  ScopedEnv env("ZAVIKTERM_SYNC_SERVER", mp.url());
  Computer a(nullptr);
  auto status = [&] {
    auto s = a.call("remote_telegram_status");
    EXPECT_TRUE(s) << s.error();
    return s ? *s : Json();
  };
  EXPECT_EQ(status(), (Json{{"available", true}, {"enabled", false}, {"linked", false}}));
  auto link = a.call("remote_telegram_link");
  ASSERT_TRUE(link) << link.error();
  EXPECT_TRUE(link->get<std::string>().starts_with("https://t.me/"));
  EXPECT_EQ(a.call("remote_telegram_set", Json{{"on", true}}).error(), "link a Telegram chat first");
  EXPECT_FALSE(unattended::load(a.dir()).telegram);

  mp.admin("tg", {{"linked", {{a.own_pk(), true}}}});
  ASSERT_TRUE(a.call("remote_telegram_set", Json{{"on", true}}));
  EXPECT_TRUE(unattended::load(a.dir()).telegram);
  EXPECT_EQ(status(), (Json{{"available", true}, {"enabled", true}, {"linked", true}}));

  // The meeting point unreachable: turning off still works, turning on fails and changes nothing.
  {
    ScopedEnv down("ZAVIKTERM_SYNC_SERVER", "http://127.0.0.1:1");
    ASSERT_TRUE(a.call("remote_telegram_set", Json{{"on", false}}));
    EXPECT_FALSE(unattended::load(a.dir()).telegram);
    auto on = a.call("remote_telegram_set", Json{{"on", true}});
    ASSERT_FALSE(on);
    EXPECT_TRUE(on.error().starts_with("network: ")) << on.error();
    EXPECT_FALSE(unattended::load(a.dir()).telegram);
    // Unlinking clears the flag before it fails to reach the meeting point.
    unattended::Config c = unattended::load(a.dir());
    c.telegram = true;
    ASSERT_TRUE(unattended::save(a.dir(), c));
    EXPECT_FALSE(a.call("remote_telegram_unlink"));
    EXPECT_FALSE(unattended::load(a.dir()).telegram);
  }
  ASSERT_TRUE(a.call("remote_telegram_set", Json{{"on", true}}));
  ASSERT_TRUE(a.call("remote_telegram_unlink"));
  EXPECT_EQ(status(), (Json{{"available", true}, {"enabled", false}, {"linked", false}}));

  mp.admin("tg", {{"available", false}});
  EXPECT_FALSE(status()["available"].get<bool>());
}

// A request being decided holds the gate and writes back the configuration it read. A password
// change or a turning off meanwhile waits for it, so the request's copy cannot bring back the old
// password or unattended access that was just turned off.
TEST(UnattendedEnrol, ChangesWaitForADecisionUnderWay) {
  FakeServer sync_server;
  MeetingPoint mp;
  ScopedEnv env("ZAVIKTERM_SYNC_SERVER", mp.url());
  Computer a(&sync_server);
  auto begun = a.call("remote_unattended_begin");
  ASSERT_TRUE(begun);
  ASSERT_TRUE(a.enable(totp(begun->at("secret"))));
  auto gate = a.app().state().get<RemoteState>()->unattended;

  struct Case {
    std::string name, command;
    Json args;
  };
  const Case cases[] = {
      {"password change", "remote_unattended_password", Json{{"passphrase", PASSPHRASE}, {"password", "Another-Pass-77"}}},
      {"turning off", "remote_unattended_disable", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unattended::Config read_by_request = unattended::load(a.dir());
    ASSERT_TRUE(read_by_request.enabled);
    auto guard = std::make_shared<rt::AsyncMutex::Guard>(run_task(gate->mutex.lock()).get());
    auto change = a.app().invoke(c.command, c.args);
    EXPECT_EQ(change.wait_for(3s), std::future_status::timeout) << "the change should wait for the decision";
    read_by_request.fails = 2;  // the request's outcome
    ASSERT_TRUE(unattended::save(a.dir(), read_by_request));
    guard->release();
    auto done = change.get();
    ASSERT_TRUE(done) << done.error();
    unattended::Config after = unattended::load(a.dir());
    if (c.command == "remote_unattended_password") {
      EXPECT_TRUE(unattended::password_matches(after, "Another-Pass-77"));
      EXPECT_EQ(after.fails, 0u);
    } else {
      EXPECT_EQ(after, unattended::Config{});
    }
  }
}
