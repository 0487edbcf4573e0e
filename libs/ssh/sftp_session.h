// One SFTP session on a session channel, driven by the connection's I/O thread. Any thread submits
// request packets (its own request id inside); the I/O thread sends them as the channel's window
// allows, reassembles the server's packets and hands each answer to the request of the same id,
// in whatever order they come. When the channel ends, every waiting and later request fails.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "ssh/actor.h"
#include "ssh/error.h"
#include "ssh/wakeup.h"

namespace zd::ssh::detail {

// The answer to one request: the packet body from its type byte on, or why there is none.
using SftpAnswer = std::expected<Bytes, std::string>;

struct SftpSlot {
  std::mutex m;
  std::optional<SftpAnswer> answer;
  std::shared_ptr<Signal> done = std::make_shared<Signal>();
  void set(SftpAnswer a);
  SftpAnswer take();
};

// Shared by the client (any thread) and the pump on the I/O thread.
class SftpLink {
 public:
  explicit SftpLink(std::weak_ptr<Actor> actor) : actor_(std::move(actor)) {}

  std::uint32_t next_id() {
    std::lock_guard l(m_);
    return id_++;
  }
  // Queues a finished packet whose answer carries `id`; fails the slot at once when the session
  // has ended.
  std::shared_ptr<SftpSlot> submit(Bytes packet, std::uint32_t id);
  void send_init(Bytes packet);
  // Asks the pump to close the channel; requests still waiting fail.
  void close();
  bool ended() const;

  // Requests submitted and not yet answered.
  std::atomic<std::size_t> outstanding{0};
  // Fired when the pump has ended and released the channel.
  std::shared_ptr<Signal> gone = std::make_shared<Signal>();
  // Negotiated at start; fixed afterwards.
  std::size_t read_chunk = 32768;
  std::size_t write_chunk = 32768;
  std::vector<std::pair<std::string, std::string>> extensions;
  // What the server wrote on standard error when the pump ended before the first answer. I/O
  // thread only.
  std::string stderr_before_start;

  // ---- The pump's side (I/O thread). ----
  struct Submitted {
    Bytes packet;
    std::uint32_t id;
    std::shared_ptr<SftpSlot> slot;  // none for INIT
  };
  bool has_work() const;
  bool close_requested() const;
  std::vector<Submitted> take_submitted();
  // Marks the session ended; every later submit fails with `why`.
  void end(std::string why);
  const std::string& end_text() const { return end_text_; }
  // The VERSION answer, once it came.
  std::shared_ptr<SftpSlot> version = std::make_shared<SftpSlot>();

 private:
  std::weak_ptr<Actor> actor_;
  mutable std::mutex m_;
  std::uint32_t id_ = 1;
  std::vector<Submitted> submitted_;
  bool close_ = false;
  bool ended_ = false;
  std::string end_text_;
};

// Waits on the runtime for a slot's answer.
rt::Task<SftpAnswer> await_answer(std::shared_ptr<SftpSlot> slot);

// Opens the channel, asks for the "sftp" subsystem, exchanges INIT/VERSION and the limits, all
// before `deadline`. Runs on the I/O thread.
rt::Task<std::expected<std::shared_ptr<SftpLink>, SshError>> open_sftp(Actor& a,
                                                                       Actor::Clock::time_point deadline);

// The whole open sequence gives up after this long.
constexpr auto SFTP_OPEN_TIMEOUT = std::chrono::seconds{15};
// A request waiting while the server sends nothing at all for this long fails.
constexpr auto SFTP_REQUEST_TIMEOUT = std::chrono::seconds{10};
// Largest read or write a request carries, whatever the server allows.
constexpr std::size_t SFTP_MAX_CHUNK = 256 * 1024;

constexpr const char* SFTP_REFUSED = "the server refused the SFTP subsystem";
constexpr const char* SFTP_CLOSED_BY_SERVER = "the server closed the SFTP channel";
constexpr const char* SFTP_OPEN_TIMED_OUT = "timed out opening SFTP";
constexpr const char* SFTP_CLOSED = "the SFTP session is closed";
// What cannot happen beside a terminal on a server that takes one session per connection.
constexpr const char* SFTP_BESIDE = "files cannot open";
constexpr const char* SFTP_NO_ANSWER = "the server did not answer for 10 seconds";

}  // namespace zd::ssh::detail
