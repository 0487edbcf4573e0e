// Running ping and traceroute: the child gets the null device as input and two pipes for its
// output, both read to their end under the time limit. The child runs in its own process group,
// so that on time-out (or when the task is torn down) it goes together with anything it started.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>

#include "app/tools/nettools.h"
#include "base/fsutil.h"

extern char** environ;

namespace zd::nettools {
namespace {

using namespace std::chrono_literals;

// Raw bytes kept per stream: enough for the answer's cut, a little over for a split character.
constexpr std::size_t KEEP_BYTES = TOOL_OUTPUT_MAX_BYTES + 16;
constexpr auto EXIT_POLL = 20ms;  // how often a child whose pipes closed is checked for its end

struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// Owns the child until it has been reaped.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case it left its group
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // True once the child has ended (and is reaped).
  bool try_reap() {
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

std::string wait_error(const std::error_code& ec) {
  return ec.category() == asio::system_category() ? os_error_text(ec.value()) : ec.message();
}

// Reads a pipe to its end, keeping the first KEEP_BYTES.
rt::Task<std::error_code> drain(asio::posix::stream_descriptor& pipe, std::string& kept) {
  char buf[8192];
  while (true) {
    std::error_code ec;
    std::size_t n =
        co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0 && kept.size() < KEEP_BYTES) kept.append(buf, std::min(n, KEEP_BYTES - kept.size()));
    if (ec == asio::error::eof) co_return std::error_code();
    if (ec) co_return ec;
  }
}

struct Collected {
  std::error_code error;
};

rt::Task<Collected> collect(asio::posix::stream_descriptor& out, std::string& out_bytes,
                            asio::posix::stream_descriptor& err, std::string& err_bytes, Child& child) {
  using namespace asio::experimental::awaitable_operators;
  auto [out_ec, err_ec] = co_await (drain(out, out_bytes) && drain(err, err_bytes));
  if (out_ec || err_ec) co_return Collected{out_ec ? out_ec : err_ec};
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (!child.try_reap()) {
    poll.expires_after(EXIT_POLL);
    co_await poll.async_wait(asio::use_awaitable);
  }
  co_return Collected{};
}

rt::Task<std::expected<std::string, std::string>> run_on_strand(std::string program,
                                                                std::vector<std::string> args,
                                                                std::chrono::steady_clock::duration limit) {
  Pipe out_pipe, err_pipe;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    co_return std::unexpected("could not start " + program + ": " + os_error_text(errno));
  out_pipe.read = fds[0];
  out_pipe.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    co_return std::unexpected("could not start " + program + ": " + os_error_text(errno));
  err_pipe.read = fds[0];
  err_pipe.write = fds[1];

  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe.write, 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe.write, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) co_return std::unexpected("could not start " + program + ": " + os_error_text(rc));
  Child child(pid);
  ::close(std::exchange(out_pipe.write, -1));
  ::close(std::exchange(err_pipe.write, -1));

  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(ex, std::exchange(out_pipe.read, -1));
  asio::posix::stream_descriptor err(ex, std::exchange(err_pipe.read, -1));
  std::string out_bytes, err_bytes;
  asio::steady_timer deadline(ex, limit);
  using namespace asio::experimental::awaitable_operators;
  auto outcome =
      co_await (collect(out, out_bytes, err, err_bytes, child) || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::unexpected(program + " took too long and was stopped");
  if (auto ec = std::get<0>(outcome).error) co_return std::unexpected(wait_error(ec));
  co_return tool_text(err_bytes, out_bytes);
}

}  // namespace

rt::Task<std::expected<std::string, std::string>> run_tool(std::string program, std::vector<std::string> args,
                                                           std::chrono::steady_clock::duration limit) {
  // One strand: the readers, the exit poll and the deadline never run at the same time.
  co_return co_await asio::co_spawn(asio::make_strand(rt::io()),
                                    run_on_strand(std::move(program), std::move(args), limit),
                                    asio::use_awaitable);
}

}  // namespace zd::nettools
