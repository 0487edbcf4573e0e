// The HTTP client: the proxy rules as a table, and its limits against a loopback server that
// misbehaves on request (oversized and endless bodies, redirects, slowness).
#include "http/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "base/base64.h"
#include "base/json.h"
#include "libs/term/tests/support.h"
#include "zd_paths.h"

namespace zd::http {
namespace {

using namespace std::chrono_literals;
using term::test::Process;

TEST(Proxy, FirstUsableInTheWrittenOrder) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    ProxyChoice want;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"http_proxy", "http://p6:3128"}}, {"http://p6:3128", std::nullopt}},
      {{{"HTTP_PROXY", "http://p5:3128"}, {"http_proxy", "http://p6:3128"}},
       {"http://p5:3128", std::nullopt}},
      {{{"https_proxy", "http://p4:3128"}, {"HTTP_PROXY", "http://p5:3128"}},
       {"http://p4:3128", std::nullopt}},
      {{{"HTTPS_PROXY", "http://p3:3128"}, {"https_proxy", "http://p4:3128"}},
       {"http://p3:3128", std::nullopt}},
      {{{"all_proxy", "socks5h://p2:1080"}, {"HTTPS_PROXY", "http://p3:3128"}},
       {"socks5h://p2:1080", std::nullopt}},
      {{{"ALL_PROXY", "http://p1:3128"}, {"all_proxy", "socks5://p2:1080"}},
       {"http://p1:3128", std::nullopt}},
      // A bare host name is a proxy address too (libcurl takes it as http://).
      {{{"HTTPS_PROXY", "S"}, {"https_proxy", "s"}, {"all_proxy", "a"}}, {"a", std::nullopt}},
      // Set but unusable values are passed over.
      {{{"ALL_PROXY", ""}, {"HTTPS_PROXY", "   "}, {"http_proxy", "p6.example:3128"}},
       {"p6.example:3128", std::nullopt}},
      {{{"ALL_PROXY", "gopher://p1:70"}, {"HTTP_PROXY", "http://p5:3128"}}, {"http://p5:3128", std::nullopt}},
      {{{"ALL_PROXY", "http://"}, {"HTTP_PROXY", "http://p5:3128"}}, {"http://p5:3128", std::nullopt}},
      // The bypass list: upper case first, an empty one counts as unset, none without a proxy.
      {{{"HTTP_PROXY", "http://p5:3128"}, {"NO_PROXY", "localhost,.lan"}, {"no_proxy", "other"}},
       {"http://p5:3128", "localhost,.lan"}},
      {{{"http_proxy", "h"}, {"NO_PROXY", ""}, {"no_proxy", "n"}}, {"h", "n"}},
      {{{"no_proxy", "127.0.0.1"}}, {}},
  };
  for (const Case& c : cases) {
    auto got = proxy_from_env([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.env);
  }
}

TEST(Request, MethodsHeadersAndAddressesAreChecked) {
  EXPECT_TRUE(is_token("PATCH"));
  for (std::string_view bad : {"", "GE T", "GET\r\n", "x:y"}) EXPECT_FALSE(is_token(bad)) << bad;
  EXPECT_TRUE(is_header_value("a b\tc"));
  for (std::string bad : {std::string("dev\r\nx-evil: 1"), std::string("dev\n"), std::string("dev\0x", 5)})
    EXPECT_FALSE(is_header_value(bad));
  EXPECT_FALSE(url_problem("https://h.example/v1?x=1"));
  EXPECT_TRUE(url_problem("https://h.example/a b\r\n"));
  EXPECT_TRUE(url_problem("no scheme"));

  // Refused before anything is sent: a header that would add one of its own.
  Agent agent(Options{.proxy = ProxyChoice{}});
  const Request bad[] = {
      {"GE T", "http://127.0.0.1:9/", {}, {}},
      {"GET", "http://127.0.0.1:9/", {{"x-device", "d\r\nx-evil: 1"}}, {}},
      {"GET", "http://127.0.0.1:9/", {{"x dev", "d"}}, {}},
      {"GET", "http://127.0.0.1:9/a b", {}, {}},
  };
  for (const Request& r : bad) {
    auto got = agent.send(r);
    ASSERT_FALSE(got) << r.url;
    EXPECT_EQ(got.error().kind, Failure::Kind::Invalid) << got.error().message;
  }
}

class Misbehaving : public ::testing::Test {
 protected:
  void SetUp() override {
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3",
                                 std::string(ZD_SOURCE_DIR) + "/libs/http/tests/fake_http.py"},
        Process::Options{.pipe_stdout = true});
    std::string line;
    ASSERT_TRUE(
        proc_->wait_for_line([](const std::string& l) { return l.starts_with("PORT "); }, 30s, &line));
    base_ = "http://127.0.0.1:" + line.substr(5);
  }
  Request get(const std::string& path) const { return {"GET", base_ + path, {}, {}}; }

  std::unique_ptr<Process> proc_;
  std::string base_;
};

TEST_F(Misbehaving, ReplyBodyIsCappedAndNoMoreIsHeld) {
  Agent agent(Options{.max_reply_bytes = 4096, .proxy = ProxyChoice{}});
  auto exact = agent.send(get("/big?n=4096"));
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->body.size(), 4096u);
  for (const char* path : {"/big?n=4097", "/endless"}) {
    auto over = agent.send(get(path));
    ASSERT_FALSE(over) << path;
    EXPECT_EQ(over.error().kind, Failure::Kind::TooLarge);
    EXPECT_EQ(over.error().message, "the reply is larger than 4096 bytes");
  }
  Agent big(Options{.proxy = ProxyChoice{}});
  auto endless = big.send(get("/endless"));
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message, "the reply is larger than 10 MiB");
}

TEST_F(Misbehaving, RedirectsComeBackUnlessAskedForAndThenAreBounded) {
  Agent plain(Options{.proxy = ProxyChoice{}});
  auto r = plain.send(get("/hops?n=1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);

  Agent following(Options{.max_redirects = 2, .proxy = ProxyChoice{}});
  auto two = following.send(get("/hops?n=2"));
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(two->status, 200);
  EXPECT_EQ(as_chars(two->body), "arrived");
  auto three = following.send(get("/hops?n=3"));
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().kind, Failure::Kind::Transport);
}

TEST_F(Misbehaving, OneTimeLimitForTheWholeExchange) {
  Agent agent(Options{.limit = 500ms, .proxy = ProxyChoice{}});
  auto t0 = std::chrono::steady_clock::now();
  auto r = agent.send(get("/slow?s=5"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::Kind::Transport);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(Misbehaving, SendsMethodHeadersAndBodyAsGiven) {
  Agent agent(Options{.proxy = ProxyChoice{}});
  std::string large(2 * 1024 * 1024, 'b');
  struct Case {
    std::string method;
    std::string body;
  };
  for (const Case& c : {Case{"GET", ""}, Case{"POST", ""}, Case{"PUT", "{}"}, Case{"POST", large}}) {
    Request req{
        c.method, base_ + "/echo", {{"content-type", "application/json"}, {"x-ts", "1"}}, to_bytes(c.body)};
    auto r = agent.send(req);
    ASSERT_TRUE(r) << r.error().message;
    auto echo = parse_strict(as_chars(r->body));
    ASSERT_TRUE(echo);
    EXPECT_EQ((*echo)["method"], c.method);
    std::vector<std::string> names;
    for (const auto& h : (*echo)["headers"]) names.push_back(h[0]);
    std::erase_if(names,
                  [](const std::string& n) { return n == "host" || n == "accept" || n == "content-length"; });
    // Ours in order, and no "Expect: 100-continue" that would stall a large body.
    EXPECT_EQ(names, (std::vector<std::string>{"content-type", "x-ts"})) << c.method;
    auto body = b64_decode((*echo)["body_b64"].get<std::string>());
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), c.body.size()) << c.method;
  }
}

TEST_F(Misbehaving, PiecesAreReportedWithTheAnnouncedTotal) {
  Agent agent(Options{.proxy = ProxyChoice{}});
  std::size_t sum = 0;
  std::optional<std::uint64_t> total;
  auto r = agent.send(get("/big?n=300000"), [&](std::size_t piece, std::optional<std::uint64_t> t) {
    sum += piece;
    total = t;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(sum, 300000u);
  EXPECT_EQ(total, 300000u);
}

// The chosen proxy is the one used, and the bypass list is honoured: the fake answers as a proxy
// would, so nothing leaves this computer.
TEST_F(Misbehaving, TheChosenProxyCarriesTheRequest) {
  Agent proxied(Options{.proxy = ProxyChoice{base_, std::nullopt}});
  auto r = proxied.send({"GET", "http://zd-test.invalid/echo", {}, {}});
  ASSERT_TRUE(r) << r.error().message;
  auto echo = parse_strict(as_chars(r->body));
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["target"], "http://zd-test.invalid/echo");

  Agent bypassing(Options{.proxy = ProxyChoice{"http://127.0.0.1:9", "127.0.0.1"}});
  auto direct = bypassing.send(get("/echo"));
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ((*parse_strict(as_chars(direct->body)))["target"], "/echo");
}

}  // namespace
}  // namespace zd::http
