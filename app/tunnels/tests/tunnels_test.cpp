// Saved tunnels without a network: the record and its validation, and the commands that save,
// list, refuse and delete (starts that fail before connecting included).
#include <gtest/gtest.h>

#include "app/core/tests/records_support.h"
#include "app/tunnels/tunnel_rec.h"

using namespace zd;
using namespace zd::testing;

namespace {

Json tunnel(std::string name, std::string kind, std::string dest_host = "db.internal", int dest_port = 5432) {
  return Json{{"name", std::move(name)},
              {"session_id", "s1"},
              {"kind", std::move(kind)},
              {"dest_host", std::move(dest_host)},
              {"dest_port", dest_port}};
}

TEST(TunnelRecord, ValidationTakesTheFirstBrokenRuleInOrder) {
  struct Case {
    const char* what;
    Json value;
    std::string error;  // empty: valid
  } cases[] = {
      {"blank name before a bad kind", tunnel(" \t", "Local"), "give the tunnel a name"},
      {"kind is case-sensitive", tunnel("t", "Local"), "unknown tunnel type"},
      {"kind is not trimmed", tunnel("t", "local "), "unknown tunnel type"},
      {"dynamic needs no destination", tunnel("t", "dynamic", "", 0), ""},
      {"local without port", tunnel("t", "local", "db", 0), "destination host and port are required"},
      {"remote with a blank host", tunnel("t", "remote", "  ", 80), "destination host and port are required"},
      {"local complete", tunnel("t", "local"), ""},
  };
  for (const auto& c : cases) {
    auto rec = TunnelRec::from_json(c.value);
    ASSERT_TRUE(rec) << c.what;
    auto ok = tunnels::validate(*rec);
    EXPECT_EQ(ok ? std::string() : ok.error(), c.error) << c.what;
  }
  auto rec = TunnelRec::from_json(tunnel("t", "local"));
  EXPECT_EQ(rec->bind_host, "127.0.0.1");
  EXPECT_EQ(rec->bind_port, 0);
  EXPECT_EQ(TunnelRec::from_json(Json{{"name", "t"}, {"kind", "local"}}).error(), "missing field `session_id`");
}

TEST(TunnelCommands, SaveListAndDeleteKeepToTunnels) {
  RecordsApp app;
  EXPECT_EQ(app.call("tunnel_list")->dump(), "[]");
  EXPECT_EQ(app.call("tunnel_save", {{"tunnel", tunnel("", "local")}}).error(), "give the tunnel a name");
  auto far_port = tunnel("t", "local");
  far_port["bind_port"] = 70000;
  EXPECT_EQ(app.call("tunnel_save", {{"tunnel", far_port}}).error(),
            "invalid args `tunnel` for command `tunnel_save`: invalid type for field `bind_port`, expected u16");
  EXPECT_FALSE(app.woke());

  std::string beta = app.ok_text(app.call("tunnel_save", {{"tunnel", tunnel("beta", "local")}}));
  ASSERT_TRUE(is_new_id(beta));
  EXPECT_TRUE(app.woke());
  auto again = tunnel("beta", "local");
  again["id"] = beta;
  again["bind_port"] = 8080;
  EXPECT_EQ(app.ok_text(app.call("tunnel_save", {{"tunnel", again}})), beta);
  EXPECT_EQ(app.list("tunnel").size(), 1u);
  std::string alpha = app.ok_text(app.call("tunnel_save", {{"tunnel", tunnel("Alpha", "dynamic", "", 0)}}));

  auto list = app.call("tunnel_list");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  const Json stopped_alpha = {{"id", alpha},          {"name", "Alpha"},     {"session_id", "s1"},
                              {"kind", "dynamic"},     {"bind_host", "127.0.0.1"}, {"bind_port", 0},
                              {"dest_host", ""},       {"dest_port", 0},      {"running", false},
                              {"state", "stopped"},    {"active_port", nullptr}, {"attempt", 0},
                              {"reconnects", 0},       {"last_error", nullptr}};
  EXPECT_EQ((*list)[0], stopped_alpha);
  EXPECT_EQ((*list)[1]["id"], beta);
  EXPECT_EQ((*list)[1]["bind_port"], 8080);
  // A record that does not read as a tunnel is left out.
  app.put("broken", tunnels::TUNNEL_KIND, {{"name", "no kind"}});
  EXPECT_EQ(app.call("tunnel_list")->size(), 2u);

  // Another kind's record is neither overwritten nor deleted through the tunnel commands.
  app.put("conn-1", "session", {{"name", "keep me"}});
  auto onto_session = tunnel("x", "local");
  onto_session["id"] = "conn-1";
  EXPECT_EQ(app.call("tunnel_save", {{"tunnel", onto_session}}).error(), "not a tunnel");
  app.drain_sync();
  EXPECT_EQ(app.call("tunnel_delete", {{"id", "conn-1"}}).error(), "not a tunnel");
  EXPECT_EQ(app.get("conn-1")->kind, "session");
  EXPECT_EQ(app.call("tunnel_start", {{"id", "conn-1"}}).error(), "tunnel not found");

  EXPECT_EQ(app.ok_text(app.call("tunnel_stop", {{"id", beta}})), "null");
  EXPECT_EQ(app.ok_text(app.call("tunnel_delete", {{"id", beta}})), "null");
  EXPECT_TRUE(app.woke());
  EXPECT_FALSE(app.get(beta));
  EXPECT_EQ(app.ok_text(app.call("tunnel_delete", {{"id", "never-there"}})), "null");
}

TEST(TunnelCommands, StartsThatFailBeforeConnectingLeaveItStopped) {
  RecordsApp app;
  EXPECT_EQ(app.call("tunnel_start", {{"id", "nope"}}).error(), "tunnel not found");
  app.put("odd", tunnels::TUNNEL_KIND, {{"id", "odd"}, {"name", "o"}, {"session_id", "s"}, {"kind", "Local"}});
  EXPECT_EQ(app.call("tunnel_start", {{"id", "odd"}}).error(), "unknown tunnel type");
  app.put("unread", tunnels::TUNNEL_KIND, {{"id", "unread"}, {"name", "u"}, {"kind", "local"}});
  EXPECT_EQ(app.call("tunnel_start", {{"id", "unread"}}).error(), "missing field `session_id`");
  std::string id = app.ok_text(app.call("tunnel_save", {{"tunnel", tunnel("t", "local")}}));
  EXPECT_EQ(app.call("tunnel_start", {{"id", id}}).error(), "could not connect: session not found");
  // Nothing was kept: the failed starts left no entry behind.
  EXPECT_EQ((*app.call("tunnel_list"))[0]["state"], "stopped");
  EXPECT_EQ(app.call("tunnel_start", {{"id", id}}).error(), "could not connect: session not found");

  RecordsApp none(RecordsApp::Start::NoVault);
  EXPECT_EQ(none.call("tunnel_list").error(), NO_VAULT);
  EXPECT_EQ(none.call("tunnel_save", {{"tunnel", tunnel("t", "local")}}).error(), NO_VAULT);
  EXPECT_EQ(none.call("tunnel_delete", {{"id", "x"}}).error(), NO_VAULT);
}

}  // namespace
