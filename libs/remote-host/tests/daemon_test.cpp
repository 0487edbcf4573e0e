// The helper socket's messages and its client, against fake daemons that misbehave on purpose.
#include "remote-host/daemon.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

namespace zd::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RequestLine, CompactOpFirstInOrderWithLineFeed) {
  EXPECT_EQ(request_line(Status{}).reveal_text(), "{\"op\":\"status\"}\n");
  EXPECT_EQ(request_line(Disable{}).reveal_text(), "{\"op\":\"disable\"}\n");
  EXPECT_EQ(request_line(Restart{Secret::from("p\"w&")}).reveal_text(),
            "{\"op\":\"restart\",\"password\":\"p\\\"w&\"}\n");
  Request e = Enable{"/home/a/.local/share/x", "Desk é", "https://mp.example", Secret::from("QUJD")};
  EXPECT_EQ(request_line(e).reveal_text(),
            "{\"op\":\"enable\",\"user_dir\":\"/home/a/.local/share/x\",\"name\":\"Desk é\","
            "\"server\":\"https://mp.example\",\"totp\":\"QUJD\"}\n");
}

TEST(RequestLine, EveryVariantReadsBackItself) {
  Request e = Enable{"/d", "n", "https://s", Secret::from("t")};
  auto r = read_request(request_line(e).reveal_text());
  ASSERT_TRUE(r);
  auto& got = std::get<Enable>(*r);
  EXPECT_EQ(got.user_dir, "/d");
  EXPECT_EQ(got.name, "n");
  EXPECT_EQ(got.server, "https://s");
  EXPECT_EQ(got.totp.reveal_text(), "t");
  auto p = read_request(request_line(Restart{Secret::from("")}).reveal_text());
  ASSERT_TRUE(p);
  EXPECT_TRUE(std::get<Restart>(*p).password.empty());
}

// The reader's contract: "op" anywhere, every key of the variant, unknown keys ignored; a missing
// or unknown "op", a repeated key, text after the object or bytes that are not UTF-8 refused.
TEST(RequestReader, Cases) {
  struct Case {
    const char* name;
    std::string line;
    int variant;  // index into Request, or -1 for refused
  };
  const Case cases[] = {
      {"op last", R"({"password":"x","op":"restart"})", 3},
      {"unknown keys ignored", R"({"op":"status","later":{"a":[1,2]},"x":1})", 0},
      {"white space around", " {\"op\":\"disable\"} \t", 2},
      {"missing op", R"({"user_dir":"/d"})", -1},
      {"op not text", R"({"op":1})", -1},
      {"unknown op", R"({"op":"shutdown"})", -1},
      {"op differs in case", R"({"op":"Status"})", -1},
      {"repeated op", R"({"op":"status","op":"disable"})", -1},
      {"repeated key of the variant", R"({"op":"restart","password":"a","password":"b"})", -1},
      {"repeated key nested in an ignored one", R"({"op":"status","x":{"k":1,"k":2}})", -1},
      {"enable without totp", R"({"op":"enable","user_dir":"/d","name":"n","server":"https://s"})", -1},
      {"enable with a number for a name", R"({"op":"enable","user_dir":"/d","name":5,"server":"s","totp":"t"})", -1},
      {"restart without password", R"({"op":"restart"})", -1},
      {"two objects", R"({"op":"status"}{"op":"status"})", -1},
      {"trailing text", R"({"op":"status"} x)", -1},
      {"a second request behind a NUL", std::string(R"({"op":"status"})") + '\0' + R"({"op":"disable"})", -1},
      {"an array", R"([{"op":"status"}])", -1},
      {"empty", "", -1},
      {"not UTF-8 in a string", "{\"op\":\"restart\",\"password\":\"\xff\xfe\"}", -1},
      {"not UTF-8 in an ignored key", "{\"op\":\"status\",\"\xc3\":1}", -1},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.line);
    if (c.variant < 0) {
      EXPECT_FALSE(r) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(static_cast<int>(r->index()), c.variant) << c.name;
    }
  }
}

TEST(ReplyLine, OrderAndFailureShape) {
  Reply r{true, "", true, 1000, false, false};
  EXPECT_EQ(reply_line(r),
            "{\"ok\":true,\"error\":\"\",\"enabled\":true,\"owner\":1000,\"filevault\":false,\"authrestart\":false}\n");
  EXPECT_EQ(reply_line(failure("malformed request")),
            "{\"ok\":false,\"error\":\"malformed request\",\"enabled\":false,\"owner\":null,\"filevault\":false,"
            "\"authrestart\":false}\n");
}

TEST(ReplyReader, Cases) {
  struct Case {
    const char* name;
    std::string line;
    bool readable;
  };
  const Case cases[] = {
      {"only ok", R"({"ok":true})", true},
      {"unknown keys", R"({"ok":true,"new":[1],"owner":null})", true},
      {"owner at the top of u32", R"({"ok":true,"owner":4294967295})", true},
      {"no ok", R"({"error":"x"})", false},
      {"ok as text", R"({"ok":"true"})", false},
      {"owner negative", R"({"ok":true,"owner":-1})", false},
      {"owner past u32", R"({"ok":true,"owner":4294967296})", false},
      {"owner fraction", R"({"ok":true,"owner":1.5})", false},
      {"flag as number", R"({"ok":true,"enabled":1})", false},
      {"repeated ok", R"({"ok":false,"ok":true})", false},
      {"not JSON", "hello", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(read_reply(c.line)), c.readable) << c.name;
  auto only = read_reply(R"({"ok":true})");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->error, "");
  EXPECT_FALSE(only->enabled || only->filevault || only->authrestart);
  EXPECT_FALSE(only->owner);
}

// A fake daemon on a temporary socket: `serve` gets each accepted connection.
class FakeDaemon {
 public:
  explicit FakeDaemon(std::function<void(int)> serve) : serve_(std::move(serve)) {
    dir_ = fs::temp_directory_path() / ("zd-daemon-test-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(counter_++));
    fs::create_directories(dir_);
    path_ = (dir_ / "s.sock").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      serve_(c);
      ::close(c);
    });
  }
  ~FakeDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    fs::remove_all(dir_);
  }
  AskOptions options() const {
    AskOptions o;
    o.socket_path = path_;
    return o;
  }

 private:
  static inline std::atomic<int> counter_{0};
  std::function<void(int)> serve_;
  fs::path dir_;
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

std::string receive_request(int c) {
  auto line = read_line(c, std::chrono::steady_clock::now() + 5s);
  return line ? *line : std::string("<error>");
}

void send_text(int c, std::string_view s) { (void)write_all(c, s, std::chrono::steady_clock::now() + 5s); }

// The end of a line is announced while its bytes are still waiting on the socket; a refusal then
// takes none of them. A line ended by the close of the stream has no line feed to announce.
TEST(ReadLine, TheEndIsAnnouncedBeforeTheLineIsTaken) {
  struct Case {
    const char* name;
    std::string sent;
    bool accept;
    std::string line;  // "<error>" when the read fails
    int waiting_then;  // bytes waiting when announced; -1: never announced
    int waiting_after;
  };
  const Case cases[] = {
      {"line feed, accepted", "abc\nrest", true, "abc", 8, 4},
      {"line feed, refused", "abc\nrest", false, "<error>", 8, 8},
      {"closed without a line feed", "abc", true, "abc", -1, 0},
  };
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(::write(sv[0], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    if (c.sent.find('\n') == std::string::npos) ::shutdown(sv[0], SHUT_WR);
    int waiting_then = -1;
    auto line = read_line(sv[1], std::chrono::steady_clock::now() + 5s, LINE_LIMIT_BYTES, [&] {
      ::ioctl(sv[1], FIONREAD, &waiting_then);
      return c.accept;
    });
    int waiting_after = -1;
    ::ioctl(sv[1], FIONREAD, &waiting_after);
    EXPECT_EQ(line ? *line : std::string("<error>"), c.line) << c.name;
    if (!line) {
      EXPECT_EQ(line.error().err, ECANCELED) << c.name;
    }
    EXPECT_EQ(waiting_then, c.waiting_then) << c.name;
    EXPECT_EQ(waiting_after, c.waiting_after) << c.name;
    ::close(sv[0]);
    ::close(sv[1]);
  }
}

TEST(Ask, SendsOneLineAndReadsTheReply) {
  std::string seen;
  FakeDaemon d([&](int c) {
    seen = receive_request(c);
    send_text(c, "{\"ok\":true,\"enabled\":true,\"owner\":1001}\nignored after the line");
  });
  auto r = ask(Status{}, d.options());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(seen, "{\"op\":\"status\"}");
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(r->owner, 1001u);
}

TEST(Ask, ReplyWithoutLineFeedReadToTheEnd) {
  FakeDaemon d([&](int c) {
    receive_request(c);
    send_text(c, "{\"ok\":true}");
  });
  EXPECT_TRUE(ask(Disable{}, d.options()));
}

TEST(Ask, FailuresAreSentences) {
  struct Case {
    const char* name;
    std::string reply;
    std::string failure;
  };
  const Case cases[] = {
      {"refusal text unchanged", R"({"ok":false,"error":"bad meeting point address"})" "\n",
       "bad meeting point address"},
      {"no ok", R"({"error":""})" "\n", "the Zavik Deck helper answered something unexpected"},
      {"not JSON", "garbage\n", "the Zavik Deck helper answered something unexpected"},
      {"closed without a word", "", "the Zavik Deck helper answered something unexpected"},
      {"not UTF-8", "{\"ok\":false,\"error\":\"\xff\"}\n", "the Zavik Deck helper answered something unexpected"},
  };
  for (const auto& c : cases) {
    FakeDaemon d([&](int s) {
      receive_request(s);
      send_text(s, c.reply);
    });
    auto r = ask(Status{}, d.options());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.failure) << c.name;
  }
}

TEST(Ask, NoSocketIsNotRunning) {
  AskOptions o;
  o.socket_path = (fs::temp_directory_path() / "zd-no-such-helper.sock").string();
  auto r = ask(Status{}, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("the Zavik Deck helper is not running (No such file or directory")) << r.error();
}

// A daemon that drips one byte at a time never ends the line: the whole read has one deadline.
TEST(Ask, DrippingDaemonEndsAtTheDeadline) {
  std::atomic<bool> stop{false};
  FakeDaemon d([&](int c) {
    receive_request(c);
    while (!stop) {
      if (::send(c, " ", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  auto o = d.options();
  o.read_timeout = 600ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = ask(Status{}, o);
  auto took = std::chrono::steady_clock::now() - t0;
  stop = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Connection timed out (os error 110)");
  EXPECT_LT(took, 3s);
}

// A daemon that never stops sending is cut off at the line limit, not buffered without end.
TEST(Ask, EndlessReplyIsCutOff) {
  std::atomic<bool> stop{false};
  FakeDaemon d([&](int c) {
    receive_request(c);
    std::string chunk(4096, 'a');
    while (!stop && ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  auto r = ask(Status{}, d.options());
  stop = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the Zavik Deck helper answered something unexpected");
}

}  // namespace
}  // namespace zd::daemon
