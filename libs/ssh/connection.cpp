#include "ssh/connection.h"

#include "base/fsutil.h"

#include "ssh/actor.h"
#include "ssh/actor_call.h"
#include "ssh/chain.h"
#include "ssh/channel_ops.h"
#include "ssh/sftp_client.h"
#include "ssh/sftp_session.h"
#include "ssh/wakeup.h"

namespace zd::ssh {
namespace detail {
namespace {

using ConnectResult = std::expected<SshConnection::Parts, SshError>;

rt::Task<ConnectResult> connect_task(Actor& a, std::shared_ptr<std::vector<ConnectParams>> hops,
                                     OtpPrompter prompter, HostKeyCheck check) {
  auto r = co_await connect_chain(a, std::move(*hops), std::move(prompter), std::move(check));
  if (!r) {
    ConnectResult out = std::unexpected(r.error());
    co_return out;
  }
  SshConnection::Parts parts{a.chain->hops.back()->banner, std::make_shared<Forwards>(),
                             a.chain->target_ended, a.chain->hops.size()};
  ConnectResult out = std::move(parts);
  co_return out;
}

rt::Task<bool> disconnect_task(Actor& a) {
  disconnect(a);
  co_return true;
}

}  // namespace
}  // namespace detail

using detail::Actor;

rt::Task<std::expected<std::shared_ptr<SshConnection>, SshError>> SshConnection::connect_chain_with(
    std::vector<ConnectParams> hops, OtpPrompter prompter, HostKeyCheck check) {
  using R = std::expected<std::shared_ptr<SshConnection>, SshError>;
  auto started = Actor::start();
  if (!started) {
    R out = std::unexpected(SshError::connect("cannot start a connection: " + os_error_text(started.error())));
    co_return out;
  }
  auto actor = std::move(*started);
  auto shared_hops = std::make_shared<std::vector<ConnectParams>>(std::move(hops));
  auto work = [shared_hops, prompter = std::move(prompter), check = std::move(check)](Actor& a) {
    return detail::connect_task(a, shared_hops, prompter, check);
  };
  shared_hops.reset();
  detail::ConnectResult r = std::unexpected(SshError::cancelled());
  try {
    detail::ConnectResult abandoned = std::unexpected(SshError::connect("the connection was abandoned"));
    r = co_await detail::call<detail::ConnectResult>(actor, std::move(work), std::move(abandoned));
  } catch (const asio::system_error&) {
    r = std::unexpected(SshError::cancelled());
  }
  if (!r) {
    // Nothing of a failed connect outlives it: hops, descriptors and the thread go now.
    auto stop = [actor] { actor->stop(); };
    co_await rt::blocking(std::move(stop));
    R out = std::unexpected(r.error());
    co_return out;
  }
  R out = std::make_shared<SshConnection>(std::move(actor), std::move(*r));
  co_return out;
}

SshConnection::SshConnection(std::shared_ptr<Actor> actor, Parts parts)
    : actor_(std::move(actor)),
      banner_(std::move(parts.banner)),
      forwards_(std::move(parts.forwards)),
      ended_(std::move(parts.ended)),
      hops_(parts.hops) {}

SshConnection::~SshConnection() { actor_->stop(); }

rt::Task<std::expected<Shell, SshError>> SshConnection::open_shell(std::uint32_t cols, std::uint32_t rows,
                                                                   std::optional<std::string> command) {
  using R = std::expected<Shell, SshError>;
  auto work = [cols, rows, command = std::move(command)](Actor& a) { return detail::open_shell(a, cols, rows, command); };
  R closed = std::unexpected(ch("the connection is closed"));
  R r = co_await detail::call<R>(actor_, std::move(work), std::move(closed));
  co_return r;
}

rt::Task<std::expected<ExecOutput, SshError>> SshConnection::exec(
    std::string command, std::chrono::steady_clock::duration timeout) {
  using R = std::expected<ExecOutput, SshError>;
  auto deadline = Actor::Clock::now() + timeout;
  auto work = [command = std::move(command), deadline](Actor& a) {
    return detail::exec(a, command, deadline);
  };
  R closed = std::unexpected(ch("the connection is closed"));
  R r = co_await detail::call<R>(actor_, std::move(work), std::move(closed));
  co_return r;
}

rt::Task<std::expected<std::shared_ptr<SftpClient>, SshError>> SshConnection::open_sftp() {
  using L = std::expected<std::shared_ptr<detail::SftpLink>, SshError>;
  using R = std::expected<std::shared_ptr<SftpClient>, SshError>;
  auto deadline = Actor::Clock::now() + detail::SFTP_OPEN_TIMEOUT;
  auto work = [deadline](Actor& a) { return detail::open_sftp(a, deadline); };
  L closed = std::unexpected(ch("the connection is closed"));
  L link = co_await detail::call<L>(actor_, std::move(work), std::move(closed));
  if (!link) {
    R r = std::unexpected(link.error());
    co_return r;
  }
  R r = std::make_shared<SftpClient>(actor_, std::move(*link));
  co_return r;
}

rt::Task<void> SshConnection::disconnect() {
  auto work = [](Actor& a) { return detail::disconnect_task(a); };
  co_await detail::call<bool>(actor_, std::move(work), false);
}

std::string SshConnection::server_banner() const {
  std::lock_guard l(banner_->m);
  return banner_->text;
}

}  // namespace zd::ssh
