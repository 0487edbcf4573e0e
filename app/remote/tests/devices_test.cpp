// This computer's identity file, the device record's reader, the system facts, the trust file and
// the saved passwords, on real vaults and real files; and two processes creating one identity.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <variant>

#include "app/core/tests/records_support.h"
#include "libs/term/tests/support.h"
#include "app/remote/devices.h"
#include "base/base64.h"
#include "base/hex.h"
#include "sync-client/identity.h"
#include "vault/vault.h"
#include "zd_paths.h"

using namespace zd;
using namespace zd::testing;
using zd::term::test::Process;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void write_file(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

std::string sign_pk_of(const sync_proto::DeviceKeys& k) {
  auto pk = k.sign_pk();
  return b64_encode(ByteView(pk.data(), pk.size()));
}

}  // namespace

// The file holds 64 bytes or is replaced; a link at its name is removed, never written through.
TEST(RemoteIdentity, FileIsUsedOrReplaced) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    bool kept;
  };
  const std::string sixty_four(64, '\x5a');
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"63 bytes", std::string(63, 'a'), false},
      {"65 bytes", std::string(65, 'a'), false},
      {"empty", std::string(), false},
      {"64 bytes of anything", sixty_four, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path file = dir.path() / std::string(remote::IDENTITY_FILE);
    if (c.content) write_file(file, *c.content);
    auto keys = remote::identity_in(dir.path());
    ASSERT_TRUE(keys) << keys.error();
    std::string stored = read_file(file);
    ASSERT_EQ(stored.size(), 64u);
    EXPECT_EQ(stored, std::string(keys->stored().reveal_text()));
    EXPECT_EQ(stored == sixty_four, c.kept);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    if (!c.kept) {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The next call reads the same identity.
    auto again = remote::identity_in(dir.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(sign_pk_of(*again), sign_pk_of(*keys));
  }

  // A link planted at the name: its target keeps its content, the name gets a file of its own.
  TempDir dir, outside;
  fs::path victim = outside.path() / "victim";
  write_file(victim, "precious");
  fs::create_symlink(victim, dir.path() / std::string(remote::IDENTITY_FILE));
  auto keys = remote::identity_in(dir.path());
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(dir.path() / std::string(remote::IDENTITY_FILE)));
  EXPECT_EQ(read_file(dir.path() / std::string(remote::IDENTITY_FILE)).size(), 64u);
}

// The window app and the background host start together: whichever links its file first wins, the
// other reads it, so both publish one record under one key. Each round starts without a file and
// releases both processes at once.
TEST(RemoteIdentity, TwoProcessesStartingTogetherShareOneIdentity) {
  constexpr int ROUNDS = 12;
  auto key = pristine_key();
  std::string key_hex = hex_encode(ByteView(key.data(), key.size()));
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    fs::copy_file(pristine_vault(), dir.path() / "vault-a.json");
    fs::copy_file(pristine_vault(), dir.path() / "vault-b.json");
    std::vector<std::unique_ptr<Process>> probes;
    for (const char* v : {"vault-a.json", "vault-b.json"})
      probes.push_back(std::make_unique<Process>(
          std::vector<std::string>{ZD_IDENTITY_PROBE, (dir.path() / v).string(), key_hex},
          Process::Options{.pipe_stdin = true, .pipe_stdout = true}));
    for (auto& p : probes) ASSERT_TRUE(p->wait_for_line([](const std::string& l) { return l == "ready"; }, 30s));
    for (auto& p : probes) p->send_line("go");
    std::vector<std::string> answers;
    for (auto& p : probes) {
      std::string line;
      ASSERT_TRUE(p->wait_for_line([](const std::string& l) { return l.starts_with("records "); }, 30s, &line));
      EXPECT_EQ(p->wait(), 0);
      answers.push_back(line);
    }
    auto stored = sync_proto::DeviceKeys::from_stored(as_bytes(read_file(dir.path() / std::string(remote::IDENTITY_FILE))));
    ASSERT_TRUE(stored);
    // "records <count> <sign_pk of each record>": one record each, under the key in the file.
    std::string want = "records 1 " + sign_pk_of(*stored);
    EXPECT_EQ(answers[0], want);
    EXPECT_EQ(answers[1], want);
  }
}

// The variable first, then the sync server this computer is set up with (remembered while the vault
// is locked), then the built-in address.
TEST(RemoteServer, EnvironmentThenSyncServerThenBuiltIn) {
  const std::string builtin(remote::BUILTIN_SERVER);
  const std::string own = "http://127.0.0.1:9/own";
  enum class Sync { None, Own, OwnThenLocked, OwnThenDisconnected };
  struct Case {
    std::optional<std::string> env;
    Sync sync;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, Sync::None, builtin},
      {"   ", Sync::None, builtin},
      {"", Sync::None, builtin},
      {"http://127.0.0.1:9 ", Sync::None, "http://127.0.0.1:9 "},
      {std::nullopt, Sync::Own, own},
      {"   ", Sync::Own, own},
      {std::nullopt, Sync::OwnThenLocked, own},
      {std::nullopt, Sync::OwnThenDisconnected, builtin},
      {"http://127.0.0.1:8", Sync::Own, "http://127.0.0.1:8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)") + " sync " + std::to_string(static_cast<int>(c.sync)));
    RecordsApp app;
    if (c.sync != Sync::None) {
      sync_client::SyncState state;
      state.server = own;
      state.device_id = "d1";
      state.account_id = "a1";
      auto keys = sync_proto::DeviceKeys::generate();
      ASSERT_TRUE(keys);
      ASSERT_TRUE(app.with_vault([&](vault::Vault& v) { return sync_client::save_identity(v, state, *keys); }));
      ScopedEnv unset("ZAVIKTERM_SYNC_SERVER", std::nullopt);
      ASSERT_EQ(remote::server(app.state()), own);
    }
    if (c.sync == Sync::OwnThenLocked) app.with_vault([](vault::Vault& v) { v.lock(); });
    if (c.sync == Sync::OwnThenDisconnected) {
      ASSERT_TRUE(app.with_vault([](vault::Vault& v) { return sync_client::forget_identity(v); }));
    }
    ScopedEnv env("ZAVIKTERM_SYNC_SERVER", c.env);
    EXPECT_EQ(remote::server(app.state()), c.want);
  }
}

// Every way a device record is read or refused, with the sentence each refusal gives: an object
// (unknown keys ignored) or a list of 4 to 8 values in the record's order, fields checked in that
// order and the first problem told.
TEST(DeviceRecord, ReadsObjectsAndArrays) {
  const std::string K = std::string(44, 'A');
  using Read = std::variant<remote::DeviceRecord, std::string>;  // the record, or the sentence
  const remote::DeviceRecord only{"n", K, K, false, "", "", "", ""};
  const remote::DeviceRecord every{"n", K, K, true, "Debian", "m", "1", "d1"};
  auto rec = [&](std::string_view text) {
    std::string t(text);
    for (std::size_t at; (at = t.find("$K")) != std::string::npos;) t.replace(at, 2, K);
    return t;
  };
  const std::pair<std::string, Read> cases[] = {
      // Objects that read.
      {R"({"name":"n","sign_pk":"$K","seal_pk":"$K","unattended":true,"os":"Debian","model":"m","version":"1",)"
       R"("sync_device":"d1","extra":5})",
       every},
      {R"({"sync_device":"d1","version":"1","model":"m","os":"Debian","unattended":true,"seal_pk":"$K",)"
       R"("sign_pk":"$K","name":"n"})",
       every},
      {R"({"name":"n","sign_pk":"$K","seal_pk":"$K","unattended":false})", only},
      {R"({"name":"n","sign_pk":"$K","seal_pk":"$K","unattended":false,"Name":1,"os ":null,"x":{"y":[]}})", only},
      {R"({"name":"","sign_pk":"","seal_pk":"","unattended":false,"os":"","model":"","version":"","sync_device":""})",
       remote::DeviceRecord{}},
      {R"({"name":"n","sign_pk":"$K","seal_pk":"$K","unattended":true,"version":"2.0"})",
       remote::DeviceRecord{"n", K, K, true, "", "", "2.0", ""}},
      // Lists that read: the values in the record's order, the missing ones left empty.
      {R"(["n","$K","$K",false])", only},
      {R"(["n","$K","$K",true,"Debian"])", remote::DeviceRecord{"n", K, K, true, "Debian", "", "", ""}},
      {R"(["n","$K","$K",true,"Debian","m","1","d1"])", every},
      // Neither an object nor a list.
      {R"("n")", "a device record is an object"},
      {R"(3)", "a device record is an object"},
      {R"(null)", "a device record is an object"},
      {R"(true)", "a device record is an object"},
      // Lists of another length.
      {R"([])", "a device record has 4 to 8 values"},
      {R"(["n","$K","$K"])", "a device record has 4 to 8 values"},
      {R"(["n","$K","$K",true,"","","","",""])", "a device record has 4 to 8 values"},
      {R"([1,2])", "a device record has 4 to 8 values"},
      // Each required field missing.
      {R"({})", "the device record has no name"},
      {R"({"sign_pk":"$K","seal_pk":"$K","unattended":true})", "the device record has no name"},
      {R"({"name":"n","seal_pk":"$K","unattended":true})", "the device record has no sign_pk"},
      {R"({"name":"n","sign_pk":"$K","unattended":true})", "the device record has no seal_pk"},
      {R"({"name":"n","sign_pk":"$K","seal_pk":"$K"})", "the device record has no unattended"},
      // Each field of the wrong kind, in an object and in a list.
      {R"({"name":3,"sign_pk":"$K","seal_pk":"$K","unattended":true})", "the device record's name is not text"},
      {R"({"name":"n","sign_pk":null,"seal_pk":"$K","unattended":true})", "the device record's sign_pk is not text"},
      {R"({"name":"n","sign_pk":"$K","seal_pk":[],"unattended":true})", "the device record's seal_pk is not text"},
      {R"({"name":"n","sign_pk":"$K","seal_pk":"$K","unattended":"yes"})",
       "the device record's unattended is not true or false"},
      {R"({"name":"n","sign_pk":"$K","seal_pk":"$K","unattended":1})",
       "the device record's unattended is not true or false"},
      {R"({"name":"n","sign_pk":"$K","seal_pk":"$K","unattended":null})",
       "the device record's unattended is not true or false"},
      {R"({"name":"n","sign_pk":"$K","seal_pk":"$K","unattended":true,"os":3})", "the device record's os is not text"},
      {R"({"name":"n","sign_pk":"$K","seal_pk":"$K","unattended":true,"model":{}})",
       "the device record's model is not text"},
      {R"({"name":"n","sign_pk":"$K","seal_pk":"$K","unattended":true,"version":1.5})",
       "the device record's version is not text"},
      {R"({"name":"n","sign_pk":"$K","seal_pk":"$K","unattended":true,"sync_device":null})",
       "the device record's sync_device is not text"},
      {R"([1,"$K","$K",true])", "the device record's name is not text"},
      {R"(["n","$K","$K","true"])", "the device record's unattended is not true or false"},
      {R"(["n","$K","$K",true,"o","m","v",false])", "the device record's sync_device is not text"},
      // Several problems: the first field in the record's order is the one told.
      {R"({"unattended":"yes","name":3})", "the device record's name is not text"},
      {R"({"name":"n","unattended":"yes","os":3})", "the device record has no sign_pk"},
      {R"({"name":"n","sign_pk":"$K","seal_pk":"$K","unattended":true,"sync_device":1,"os":2})",
       "the device record's os is not text"},
      {R"([null,null,null,null])", "the device record's name is not text"},
  };
  for (const auto& [text, want] : cases) {
    auto doc = parse_strict(rec(text));
    ASSERT_TRUE(doc) << text;
    auto r = remote::read_device_record(*doc);
    if (const auto* sentence = std::get_if<std::string>(&want)) {
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error(), *sentence) << text;
      continue;
    }
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(*r, std::get<remote::DeviceRecord>(want)) << text;
    // Written back, it reads as itself.
    EXPECT_EQ(remote::read_device_record(Json(remote::to_json(*r))), *r) << text;
  }
  remote::DeviceRecord r{"n", K, K, true, "o", "m", "v", "s"};
  EXPECT_EQ(remote::to_json(r).dump(),
            R"({"name":"n","sign_pk":")" + K + R"(","seal_pk":")" + K +
                R"(","unattended":true,"os":"o","model":"m","version":"v","sync_device":"s"})");
  EXPECT_EQ(remote::to_json(remote::DeviceRecord{}).dump(),
            R"({"name":"","sign_pk":"","seal_pk":"","unattended":false,"os":"","model":"","version":"","sync_device":""})");
}

TEST(SystemFacts, PrettyNameAndProductName) {
  TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> os_release, product;
    std::string os, model;
  };
  const Case cases[] = {
      {"quoted", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "ThinkPad X1\n",
       "Debian GNU/Linux 12 (bookworm)", "ThinkPad X1"},
      {"escapes", "PRETTY_NAME=\"Say \\\"hi\\\"\" \n", "  Box  ", "Say \"hi\"", "Box"},
      {"bare", "NAME=x\nPRETTY_NAME=Arch\n", std::nullopt, "Arch", ""},
      {"missing files", std::nullopt, std::nullopt, "", ""},
      {"not UTF-8", "PRETTY_NAME=\"A\xff\"\n", "M\xfe", "A\xEF\xBF\xBD", "M\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    fs::path rel = dir.path() / "os-release", prod = dir.path() / "product_name";
    fs::remove(rel);
    fs::remove(prod);
    if (c.os_release) write_file(rel, *c.os_release);
    if (c.product) write_file(prod, *c.product);
    auto f = remote::system_facts_from(rel, prod);
    EXPECT_EQ(f.os, c.os) << c.name;
    EXPECT_EQ(f.model, c.model) << c.name;
  }
  // A huge file is not read whole.
  write_file(dir.path() / "big", std::string(1 << 20, 'x'));
  EXPECT_EQ(remote::system_facts_from(dir.path() / "big", dir.path() / "big").model, "");
}

TEST(RemoteTrust, EntriesEndAndAreForgotten) {
  RecordsApp app;
  fs::path file = remote::data_dir(app.state()) / std::string(remote::TRUST_FILE);
  std::int64_t now = remote::now();
  write_file(file, Json{{"gone", now - 1}, {"ends-now", now}, {"later", now + 100}}.dump());
  auto t = remote::load_trust(app.state());
  EXPECT_EQ(t, (std::map<std::string, std::int64_t>{{"later", now + 100}}));

  remote::save_trust(app.state(), "second", now + 50);
  Json saved = *parse_strict(read_file(file));
  EXPECT_EQ(saved, (Json{{"later", now + 100}, {"second", now + 50}}));  // ended entries pruned
  EXPECT_EQ(read_file(file).find('\n'), std::string::npos);             // compact
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  remote::save_trust(app.state(), "later", 0);
  EXPECT_EQ(remote::load_trust(app.state()), (std::map<std::string, std::int64_t>{{"second", now + 50}}));

  // Damaged files read as empty.
  for (std::string bad : {"[1]", "{\"a\": \"x\"}", "{\"a\": 1, \"a\": 2}", "not json"}) {
    write_file(file, bad);
    EXPECT_TRUE(remote::load_trust(app.state()).empty()) << bad;
  }

  // A link planted at the temporary name is not written through.
  TempDir outside;
  write_file(outside.path() / "victim", "precious");
  fs::create_symlink(outside.path() / "victim", remote::data_dir(app.state()) / "remote-trust.tmp");
  remote::save_trust(app.state(), "third", now + 10);
  EXPECT_EQ(read_file(outside.path() / "victim"), "precious");
  EXPECT_EQ(remote::load_trust(app.state()), (std::map<std::string, std::int64_t>{{"third", now + 10}}));
}

TEST(RemotePasswords, SavedForgottenAndEmpty) {
  RecordsApp app;
  const std::string pk = "cGs=";
  EXPECT_FALSE(remote::saved_password(app.state(), pk));
  remote::save_password(app.state(), pk, "Correct-horse-42");
  auto got = remote::saved_password(app.state(), pk);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->reveal_text(), "Correct-horse-42");
  auto id = *app.with_vault([&](vault::Vault& v) { return v.blind_id(remote::PASSWORD_KIND, pk); });
  auto rec = app.get(id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->data.dump(), R"({"password":"Correct-horse-42","sign_pk":"cGs="})");
  std::uint64_t rev = rec->rev;
  remote::save_password(app.state(), pk, "Correct-horse-42");
  EXPECT_EQ(app.get(id)->rev, rev);  // the same value is not written again

  ASSERT_TRUE(remote::forget_password(app.state(), pk));
  EXPECT_FALSE(remote::saved_password(app.state(), pk));
  EXPECT_TRUE(remote::forget_password(app.state(), pk));  // nothing to forget: fine

  for (Json bad : {Json{{"password", ""}, {"sign_pk", pk}}, Json{{"sign_pk", pk}}, Json("text"),
                   Json{{"password", 5}}}) {
    app.put(id, remote::PASSWORD_KIND, bad);
    EXPECT_FALSE(remote::saved_password(app.state(), pk)) << bad.dump();
  }

  RecordsApp none(RecordsApp::Start::NoVault);
  EXPECT_FALSE(remote::saved_password(none.state(), pk));
  EXPECT_EQ(remote::forget_password(none.state(), pk).error(), NO_VAULT);
}

TEST(RemotePublish, WritesOnlyChangesAndDropsThePresenceMarker) {
  RecordsApp app;
  fs::path marker = remote::data_dir(app.state()) / std::string(remote::PRESENCE_FILE);
  write_file(marker, "1");
  auto first = remote::publish_self(app.state(), "1.2.3");
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(fs::exists(marker));  // sync is not set up
  EXPECT_EQ(first->sync_device, "");
  EXPECT_FALSE(first->unattended);
  EXPECT_EQ(first->version, "1.2.3");
  auto keys = remote::identity(app.state());
  ASSERT_TRUE(keys);
  EXPECT_EQ(first->sign_pk, sign_pk_of(*keys));
  auto seal = keys->seal_pk();
  EXPECT_EQ(first->seal_pk, b64_encode(ByteView(seal.data(), seal.size())));

  auto records = app.list(remote::DEVICE_KIND);
  ASSERT_EQ(records.size(), 1u);
  std::uint64_t rev = records[0].rev;
  ASSERT_TRUE(remote::publish_self(app.state(), "1.2.3"));
  EXPECT_EQ(app.list(remote::DEVICE_KIND)[0].rev, rev);
  ASSERT_TRUE(remote::publish_self(app.state(), "1.2.4"));
  EXPECT_GT(app.list(remote::DEVICE_KIND)[0].rev, rev);

  auto listed = remote::account_records(app.state());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].version, "1.2.4");

  // A record that does not read as one is skipped.
  app.put("ff00", remote::DEVICE_KIND, Json{{"name", "broken"}});
  EXPECT_EQ(remote::account_records(app.state())->size(), 1u);

  RecordsApp none(RecordsApp::Start::NoVault);
  EXPECT_EQ(remote::publish_self(none.state(), "1").error(), NO_VAULT);
}

TEST(RemoteInfo, FormatsAndOnlyTrueCounts) {
  EXPECT_EQ(remote::info("123456789", "12345678", Json{{"screen", true}, {"input", true}}).dump(),
            R"({"id":"123 456 789","code":"1234 5678","screen_allowed":true,"input_allowed":true})");
  for (Json p : {Json{{"screen", "true"}, {"input", 1}}, Json(nullptr), Json::array({true})}) {
    auto j = remote::info("123456789", "12345678", p);
    EXPECT_FALSE(j["screen_allowed"].get<bool>()) << p.dump();
    EXPECT_FALSE(j["input_allowed"].get<bool>()) << p.dump();
  }
}
