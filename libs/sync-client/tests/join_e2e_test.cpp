// Joining against the fake sync server: pairing requests, polls, approval and rejection on a device
// that is already in, and the join with the account's sync recovery key.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "sync-client/bootstrap.h"
#include "sync-client/join.h"
#include "sync-client/recovery.h"
#include "sync-client/tests/support.h"
#include "sync-proto/codes.h"

using namespace zd;
using namespace zd::sync_client;
using namespace zd::sync_client::testing;

namespace {

struct Account {
  FakeServer server;
  TempDir dir;
  std::array<std::uint8_t, 32> key = shared_key();
  TestVault vault{dir / "vault.json", key};
  Identity first = [&] {
    auto s = bootstrap(server.base(), "test-setup-token", "First", vault.raw());
    EXPECT_TRUE(s);
    return std::move(**load_identity(vault.raw()));
  }();
  Client client() {
    return std::move(*Client::make(first.state, *sync_proto::DeviceKeys::from_stored(first.keys.stored().reveal())));
  }
  std::vector<PendingEnroll> pending() {
    Client c = client();
    return *c.json("GET", "/v1/enroll/pending", std::nullopt, read_pending_list);
  }
};

std::string code_of(const JoinRequest& j) { return sync_proto::format_pairing_secret(j.pairing_secret.reveal()); }

}  // namespace

TEST(Join, ApprovedWithTheCode) {
  Account acct;
  auto join = join_request(acct.server.base(), "Laptop");
  ASSERT_TRUE(join) << join.error().text();
  EXPECT_EQ(join_poll(*join)->kind, JoinPoll::Kind::Pending);

  auto waiting = acct.pending();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].name, "Laptop");
  // Typed in lower case without dashes.
  std::string typed;
  for (char c : code_of(*join))
    if (c != '-') typed += static_cast<char>(std::tolower(c));
  Client c = acct.client();
  auto dev = approve(c, waiting[0], typed, acct.key, 7, Json::object());
  ASSERT_TRUE(dev) << dev.error().text();
  EXPECT_EQ(dev->device.name, "Laptop");

  auto polled = join_poll(*join);
  ASSERT_TRUE(polled) << polled.error().text();
  ASSERT_EQ(polled->kind, JoinPoll::Kind::Approved);
  EXPECT_EQ(polled->approval->vault_key.reveal().size(), 32u);
  EXPECT_TRUE(std::equal(acct.key.begin(), acct.key.end(), polled->approval->vault_key.reveal().begin()));
  const SyncState& s = polled->approval->state;
  EXPECT_EQ(s.epoch, 7u);
  EXPECT_EQ(s.device_id, dev->device.id);
  EXPECT_EQ(s.account_id, acct.first.state.account_id);
  EXPECT_EQ(s.server_pk, acct.first.state.server_pk);
  EXPECT_EQ(s.cursor, 0);
}

TEST(Join, RefusalsOnBothSides) {
  Account acct;
  auto join = join_request(acct.server.base(), "Laptop");
  ASSERT_TRUE(join);
  auto waiting = acct.pending();
  Client c = acct.client();
  struct Case {
    std::string code, text;
  };
  const std::string bad_code = "the pairing code is 16 letters and digits, like ABCD-EFGH-JKLM-NPQR";
  std::string right = code_of(*join);
  const std::vector<Case> cases = {
      {right.substr(0, 18), bad_code},
      {right + "A", bad_code},
      {"ABCD-EFGH-JKLM-NPQ0", bad_code},
      {"ABCD-EFGH-JKLM-NPQR", "that code does not match this request. Check the code on the new device. If it is right, "
                              "the request may have been tampered with: reject it"},
  };
  for (const auto& k : cases) EXPECT_EQ(approve(c, waiting[0], k.code, acct.key, 0, Json::object()).error().text(), k.text) << k.code;

  PendingEnroll no_proof = waiting[0];
  no_proof.proof.clear();
  EXPECT_TRUE(approve(c, no_proof, right, acct.key, 0, Json::object()).error().text().starts_with("this request has no pairing proof"));
  PendingEnroll unpadded = waiting[0];
  unpadded.sign_pk.pop_back();
  EXPECT_EQ(approve(c, unpadded, right, acct.key, 0, Json::object()).error().text(), "malformed key or signature");

  // A server that swaps the new device's sealing key is caught by the code.
  acct.server.control("/_test/state", Json{{"flags", {{"alter_keys", true}}}});
  auto altered = acct.pending();
  EXPECT_TRUE(approve(c, altered[0], right, acct.key, 0, Json::object()).error().text().starts_with("that code does not match"));
  acct.server.control("/_test/state", Json{{"flags", Json::object()}});

  ASSERT_TRUE(reject(c, waiting[0].request_id));
  EXPECT_EQ(join_poll(*join)->kind, JoinPoll::Kind::Rejected);
  EXPECT_TRUE(acct.pending().empty());
}

TEST(Join, ApprovalsThatDoNotOpen) {
  Account acct;
  auto join = join_request(acct.server.base(), "Laptop");
  ASSERT_TRUE(join);
  auto other = join_request(acct.server.base(), "Other");
  ASSERT_TRUE(other);
  Client c = acct.client();
  auto waiting = acct.pending();
  ASSERT_TRUE(approve(c, waiting[0], code_of(*join), acct.key, 0, Json::object()));
  acct.server.control("/_test/state", Json{{"flags", {{"no_envelope", true}}}});
  EXPECT_EQ(join_poll(*join).error().text(), "approved without envelope");
  acct.server.control("/_test/state", Json{{"flags", Json::object()}});

  // The code on this screen is another one: the approval is refused as forged.
  JoinRequest wrong{join->server, join->request_id, join->server_key,
                    *sync_proto::DeviceKeys::from_stored(join->keys.stored().reveal()), other->pairing_secret.clone()};
  EXPECT_TRUE(join_poll(wrong).error().text().starts_with("the approval did not match the pairing code on this screen"));

  acct.server.faults(Json::array({{{"path", "/v1/enroll/"}, {"status", 200}, {"body", R"({"status":"waiting"})"}}}));
  EXPECT_EQ(join_poll(*join).error().text(), "unknown status waiting");
  acct.server.faults(Json::array({{{"path", "/v1/enroll/"}, {"status", 401}, {"body", "{}"}}}));
  EXPECT_EQ(join_poll(*join).error().kind(), SyncError::Kind::NotAllowed);
}

TEST(Join, ServerStates) {
  FakeServer fresh;
  EXPECT_EQ(join_request(fresh.base(), "x").error().text(),
            "this server has no devices yet; set it up as the first device instead");
  EXPECT_EQ(join_with_recovery(fresh.base(), "x", "SYNC-" + std::string(32, 'A')).error().text(),
            "this server has no devices yet; set it up as the first device instead");
}

TEST(Join, WithTheRecoveryKey) {
  Account acct;
  Bytes secret(20);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(3 * i + 1);
  std::string text = sync_proto::format_recovery_key(secret);

  EXPECT_TRUE(join_with_recovery(acct.server.base(), "R", text).error().text().starts_with(
      "this account has no sync recovery key that works"));
  EXPECT_TRUE(join_with_recovery(acct.server.base(), "R", "SYNC-1234").error().text().starts_with(
      "a sync recovery key looks like SYNC-ABCD-EFGH-"));

  Client c = acct.client();
  ASSERT_TRUE(put_recovery(c, sync_proto::recovery_keys(secret), acct.key, 0));
  std::string sloppy;
  for (char ch : text) sloppy += ch == '-' ? ' ' : static_cast<char>(std::tolower(ch));
  auto joined = join_with_recovery(acct.server.base(), "Recovered", sloppy);
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_TRUE(std::equal(acct.key.begin(), acct.key.end(), joined->vault_key.reveal().begin()));
  EXPECT_EQ(joined->state.epoch, 0u);
  EXPECT_FALSE(joined->state.device_id.empty());

  Bytes other(20, 7);
  EXPECT_TRUE(join_with_recovery(acct.server.base(), "R", sync_proto::format_recovery_key(other))
                  .error().text().starts_with("that is not this account's sync recovery key"));
}
