#include "app/tools/conntest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string_view>
#include <type_traits>

#include "app/records/groups.h"
#include "app/terms/hostkeys.h"
#include "app/terms/prompts.h"
#include "app/terms/ssh_tabs.h"
#include "app/tools/reach.h"
#include "base/unicode.h"
#include "ftp/client.h"
#include "ftp/stream.h"
#include "term/mosh.h"

namespace zd::conntest {
namespace {

using Clock = std::chrono::steady_clock;

template <class T>
std::string piece(const T& v) {
  if constexpr (std::is_arithmetic_v<T>)
    return std::to_string(v);
  else
    return std::string(v);
}

// The sentence with each "{}" replaced by the next value, in order.
template <class... A>
std::string fill(std::string_view pattern, const A&... values) {
  std::vector<std::string> parts{piece(values)...};
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < parts.size()) {
      out += parts[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}
using Text = std::expected<std::string, std::string>;
using Login = std::expected<std::shared_ptr<ssh::SshConnection>, std::string>;

std::string jump_count(std::size_t n) {
  if (n == 0) return "";
  if (n == 1) return " through 1 jump host";
  return fill(" through {} jump hosts", n);
}

Text ftp_login(const SessionRec& rec, Clock::time_point start) {
  ftp::FtpSettings settings;
  settings.host = rec.host;
  settings.port = rec.port;
  settings.user = rec.user;
  if (const auto* pw = rec.auth.as_password()) settings.password = std::string(pw->password.reveal_text());
  settings.tls = ftp::tls_mode_of(rec.ftp_tls);
  settings.verify_cert = rec.ftp_verify;
  auto client = ftp::FtpClient::connect(std::move(settings));
  if (!client) return std::unexpected(client.error().text());
  (*client)->close();
  return fill("Logged in to {} as {} ({}).", rec.host, rec.user.empty() ? "anonymous" : rec.user,
                     took(Clock::now() - start));
}

// A direct channel from the connection's last hop to host:port, under the channel limit.
rt::Task<std::expected<void, std::string>> reach_from(ssh::SshConnection& conn, const std::string& name,
                                                      const std::string& host, std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  using Out = std::expected<void, std::string>;
  asio::steady_timer timer(co_await asio::this_coro::executor, CHANNEL_LIMIT);
  auto raced = co_await (conn.check_direct(host, port) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return Out(std::unexpected(fill("{} logged in, but {}:{} did not answer from there", name, host, port)));
  auto& opened = std::get<0>(raced);
  if (!opened)
    co_return Out(std::unexpected(
        fill("{} logged in, but {}:{} cannot be reached from there: {}", name, host, port, opened.error().text())));
  co_return Out{};
}

rt::Task<Text> test_ssh(shell::App& app, std::shared_ptr<AppState> st, SessionRec rec, Clock::time_point start) {
  std::size_t jumps = rec.jump.size();
  std::string user = rec.user, host = rec.host;
  auto conn = co_await login(app, st, std::move(rec));
  if (!conn) co_return Text(std::unexpected(conn.error()));
  co_await (*conn)->disconnect();
  co_return Text(fill("Logged in as {}@{}{} ({}).", user, host, jump_count(jumps), took(Clock::now() - start)));
}

rt::Task<Text> test_mosh(AppState& st, const SessionRec& rec, Clock::time_point start) {
  if (!term::mosh::find_mosh()) co_return Text(std::unexpected(std::string(NO_MOSH)));
  std::string host = rec.host;
  std::uint16_t port = rec.port;
  if (!rec.jump.empty()) {
    auto jump = commands::load_session(st, rec.jump.front());
    if (!jump) co_return Text(std::unexpected(std::string(NO_JUMP_HOST)));
    host = jump->host;
    port = jump->port;
  }
  auto ok = co_await probe(host, port);
  if (!ok) co_return Text(std::unexpected(ok.error()));
  co_return Text(fill("{}:{} answers ({}). Mosh logs in with your own ssh when you connect.", host, port,
                             took(Clock::now() - start)));
}

Text test_serial(const SessionRec& rec) {
  struct stat sb {};
  if (::stat(rec.host.c_str(), &sb) != 0)
    return std::unexpected(fill("{} is not there: is the cable or adapter plugged in?", rec.host));
  return fill("{} is there. It is opened when you connect.", rec.host);
}

rt::Task<Text> test_desktop(shell::App& app, std::shared_ptr<AppState> st, SessionRec rec, Clock::time_point start) {
  if (rec.jump.empty()) {
    auto ok = co_await probe(rec.host, rec.port);
    if (!ok) co_return Text(std::unexpected(ok.error()));
    co_return Text(fill("{}:{} answers ({}). The viewer asks for the password when you connect.", rec.host,
                               rec.port, took(Clock::now() - start)));
  }
  auto via = commands::load_session(*st, rec.jump.front());
  if (!via) co_return Text(std::unexpected(std::string(NO_VIA_CONNECTION)));
  std::string name = via->name;
  auto conn = co_await login(app, st, std::move(*via));
  if (!conn) co_return Text(std::unexpected(conn.error()));
  std::expected<void, std::string> reached = std::unexpected(std::string());
  try {
    reached = co_await reach_from(**conn, name, rec.host, rec.port);
  } catch (const std::exception& e) {
    reached = std::unexpected(fill("{} logged in, but {}:{} cannot be reached from there: {}", name, rec.host,
                                          rec.port, e.what()));
  }
  co_await (*conn)->disconnect();
  if (!reached) co_return Text(std::unexpected(reached.error()));
  co_return Text(fill("{}:{} answers through {} ({}).", rec.host, rec.port, name, took(Clock::now() - start)));
}

}  // namespace

std::expected<SessionRec, std::string> prepared(AppState& st, SessionRec rec) {
  std::optional<SessionRec> stored;
  if (!rec.id.empty())
    if (auto s = commands::load_session(st, rec.id)) stored = std::move(*s);
  if (unicode::is_blank(rec.name)) rec.name = "test";
  std::optional<GroupRec> group;
  if (!rec.group.empty()) {
    auto all = commands::with_vault(st, [](vault::Vault& v) { return groups::load_groups(v); });
    if (!all) return std::unexpected(all.error());
    if (auto it = all->find(rec.group); it != all->end()) group = std::move(it->second);
  }
  return commands::prepare_session(std::move(rec), stored ? &*stored : nullptr, group ? &*group : nullptr);
}

std::string took(std::chrono::steady_clock::duration elapsed) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms < 0) ms = 0;
  if (ms < 1000) return fill("{} ms", ms);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
  return buf;
}

rt::Task<std::expected<void, std::string>> probe(std::string host, std::uint16_t port) {
  using Out = std::expected<void, std::string>;
  auto r = co_await net::tcp_connect(host, port, PROBE_LIMIT);
  if (r) co_return Out{};
  if (r.error().timed_out)
    co_return Out(std::unexpected(fill("{}:{} did not answer within {} seconds", host, port, PROBE_LIMIT.count())));
  co_return Out(std::unexpected(fill("{}:{} cannot be reached: {}", host, port, r.error().text)));
}

rt::Task<Login> login(shell::App& app, std::shared_ptr<AppState> st, SessionRec rec) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<ssh::ConnectParams> hops;
  for (const std::string& id : rec.jump) {
    if (!rec.id.empty() && id == rec.id) co_return Login(std::unexpected(std::string("a session cannot jump through itself")));
    auto jump = commands::load_session(*st, id);
    if (!jump) co_return Login(std::unexpected(std::string(NO_JUMP_HOST)));
    hops.push_back(commands::params_for(*jump));
  }
  hops.push_back(commands::params_for(rec));
  auto locked = std::make_shared<std::atomic<bool>>(false);
  ssh::HostKeyCheck check = commands::hostkey_check(app, st, locked);
  ssh::OtpPrompter prompter = commands::otp_prompter(app, st);
  asio::steady_timer timer(co_await asio::this_coro::executor, LOGIN_LIMIT);
  auto raced = co_await (ssh::SshConnection::connect_chain_with(std::move(hops), std::move(prompter), std::move(check)) ||
                         timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return Login(std::unexpected(std::string("the login took too long")));
  auto& conn = std::get<0>(raced);
  if (!conn) co_return Login(std::unexpected(locked->load() ? commands::locked_text() : conn.error().text()));
  co_return Login(std::move(*conn));
}

}  // namespace zd::conntest

namespace zd::commands {

rt::Task<Result> session_test(Ctx ctx, Args a) {
  auto in = SessionRec::from_json(a.value("session"));
  if (!in) co_return Result(std::unexpected(a.invalid("session", in.error())));
  auto rec = conntest::prepared(*ctx.state, std::move(*in));
  if (!rec) co_return Result(std::unexpected(rec.error()));
  const auto start = std::chrono::steady_clock::now();
  std::expected<std::string, std::string> out = std::unexpected(std::string());
  if (rec->kind == "mosh") {
    out = co_await conntest::test_mosh(*ctx.state, *rec, start);
  } else if (rec->kind == "ssh") {
    out = co_await conntest::test_ssh(*ctx.app, ctx.state, std::move(*rec), start);
  } else if (rec->kind == "ftp") {
    try {
      auto run = [r = *rec, start] {
        auto t = conntest::ftp_login(r, start);
        ftp::release_thread_state();
        return t;
      };
      out = co_await rt::blocking(std::move(run));
    } catch (const std::exception& e) {
      out = std::unexpected(std::string(e.what()));
    }
  } else if (rec->kind == "serial") {
    out = conntest::test_serial(*rec);
  } else if (is_desktop(rec->kind)) {
    out = co_await conntest::test_desktop(*ctx.app, ctx.state, std::move(*rec), start);
  } else {
    auto ok = co_await conntest::probe(rec->host, rec->port);
    if (ok)
      out = conntest::fill("{}:{} answers ({}).", rec->host, rec->port, conntest::took(std::chrono::steady_clock::now() - start));
    else
      out = std::unexpected(ok.error());
  }
  if (!out) co_return Result(std::unexpected(out.error()));
  co_return Result(OJson(*out));
}

}  // namespace zd::commands
