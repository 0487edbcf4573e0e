// A small client of the SSH agent protocol over SSH_AUTH_SOCK, and a filtering agent in front of it.
// libssh can only try every identity an agent lists, certificates included; the filtering agent
// lets it see exactly the identities we choose, in our order, and passes their signature requests
// on to the real agent, so certificates are never offered.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "ssh/session.h"

namespace zd::ssh::agent {

// Message numbers of the agent protocol.
constexpr std::uint8_t AGENT_FAILURE = 5;
constexpr std::uint8_t REQUEST_IDENTITIES = 11;
constexpr std::uint8_t IDENTITIES_ANSWER = 12;
constexpr std::uint8_t SIGN_REQUEST = 13;

// An agent asking its user to confirm a key may take a while; past this it counts as failed.
constexpr auto AGENT_REPLY_TIMEOUT = std::chrono::seconds{60};
// Agents answer far below this; anything longer is not an agent talking.
constexpr std::uint32_t MAX_MESSAGE_BYTES = 256 * 1024;

struct Identity {
  Bytes blob;
  std::string comment;
  // The key type named at the start of the blob, e.g. "ssh-ed25519".
  std::string type() const;
  bool is_certificate() const;
};

class Client {
 public:
  // The agent named by SSH_AUTH_SOCK.
  static std::expected<Client, std::string> connect_env();
  static std::expected<Client, std::string> connect(const std::string& path);
  // The socket of the agent named by SSH_AUTH_SOCK, non-blocking, for a caller that waits for the
  // first answers in its own loop and then hands the socket to adopt().
  static std::expected<detail::Fd, std::string> open_env_nonblocking();
  static Client adopt(detail::Fd fd);

  std::expected<std::vector<Identity>, std::string> identities();
  // One request and its answer, both without the length prefix (the first byte is the type).
  std::expected<Bytes, std::string> call(ByteView request);
  // Ends a call in progress on another thread; later calls fail.
  void shutdown();

 private:
  explicit Client(detail::Fd fd) : fd_(std::move(fd)) {}
  detail::Fd fd_;
};

// The framed request for the identity list, and the list read from its answer (type byte first).
Bytes identities_request();
std::expected<std::vector<Identity>, std::string> parse_identities(ByteView reply);

// Serves the offered identities on a socket pair from a thread of its own, for the time of one
// hop's authentication.
class FilteredAgent {
 public:
  explicit FilteredAgent(Client real);
  ~FilteredAgent();
  FilteredAgent(const FilteredAgent&) = delete;
  FilteredAgent& operator=(const FilteredAgent&) = delete;

  // The descriptor to give libssh (ssh_set_agent_socket); libssh closes it with its session.
  int take_peer_end() { return peer_.release(); }
  void offer(std::vector<Identity> ids);
  // Why the real agent last failed a signature, if it did.
  std::optional<std::string> last_error();
  // Any thread: ends the conversation, so that libssh waiting for an answer from us and our thread
  // waiting for the real agent both return.
  void interrupt();

 private:
  void serve();
  Client real_;
  detail::Fd ours_, peer_;
  std::mutex m_;
  std::vector<Identity> offered_;
  std::optional<std::string> error_;
  std::thread thread_;
};

}  // namespace zd::ssh::agent
