// The meeting-point client: registers this device, posts sealed messages, long-polls the inbox,
// reports presence, looks devices up and relays approval questions through Telegram. Every call is
// one blocking HTTP exchange of at most 40 s, so callers run it on the blocking pool.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote-proto/bodies.h"
#include "remote-proto/codes.h"
#include "remote-proto/message.h"
#include "http/client.h"
#include "remote/error.h"
#include "remote/records.h"
#include "sync-proto/device_keys.h"

namespace zd::remote {

using remote_proto::Message;
using remote_proto::Salt;
using sync_proto::DeviceKeys;
using sync_proto::Key32;

// Repeats of an accepted message nonce are dropped for this long.
constexpr std::int64_t SEEN_NONCE_SECS = 240;
constexpr std::size_t STATUS_MAX_KEYS = 64;
// One exchange with the meeting point, the long-polled inbox included.
constexpr std::chrono::seconds REQUEST_LIMIT{40};
// The largest reply body taken from the meeting point, the inbox's aside: that one is read while it
// arrives, message by message (inbox_reader.h), whatever its size, within the request's time limit.
constexpr std::size_t REPLY_LIMIT_BYTES = 1 << 20;
// Messages `inbox` keeps of one reply; `inbox_each` leaves the choice to its caller.
constexpr std::size_t INBOX_KEEP_MESSAGES = 256;

// The nonces of messages accepted for one identity, shared by every client of that identity in the
// process, so that a message fetched by one client is a repeat for all of them.
struct SeenNonces {
  std::mutex m;
  std::map<std::string, std::int64_t> at;  // nonce to the time it was first accepted
};

class Signal {
 public:
  // The address is trimmed and loses its trailing "/"s. Refused addresses wipe the identity.
  static Result<std::shared_ptr<Signal>> create(std::string_view base, DeviceKeys keys);

  const std::string& base() const { return base_; }
  const DeviceKeys& keys() const { return keys_; }
  // Once `flag` is set, a call under way (a long poll too) ends within about a second and none
  // starts. Set before the first call.
  void cancel_on(std::shared_ptr<const std::atomic<bool>> flag) {
    cancel_ = flag;
    agent_.cancel_on(std::move(flag));
  }
  bool cancelled() const { return cancel_ && cancel_->load(); }

  // The device ID under which others reach this device ("register" on the wire).
  Result<std::string> register_device(const Salt& salt) const;
  // Seals `body` for the recipient and posts it.
  Result<void> send(const Key32& to_sign, const Key32& to_seal, std::string_view kind, const Json& body) const;
  template <class Rec>
  Result<void> send_record(const Key32& to_sign, const Key32& to_seal, std::string_view kind, const Rec& rec) const {
    Json body = remote_proto::to_json(rec);
    auto r = send(to_sign, to_seal, kind, body);
    wipe_strings(body);
    return r;
  }
  // Opened messages of the reply, in its order, without repeats of the last 240 s; the first
  // INBOX_KEEP_MESSAGES of them.
  Result<std::vector<Message>> inbox(unsigned wait_secs) const;
  // Each opened message of the reply that is no repeat, as soon as it has arrived; `keep` answers
  // whether it is taken (only a taken message counts as seen). A reply that breaks off after some
  // message was taken is no failure: what arrived was handed over and is not lost.
  using Keep = std::function<bool(Message&)>;
  Result<void> inbox_each(unsigned wait_secs, const Keep& keep) const;
  Result<void> seen() const;
  Result<HostInfo> lookup(std::string_view typed_id) const;
  Result<std::vector<HostStatus>> status(const std::vector<Key32>& keys) const;
  Result<std::string> tg_link(std::string_view name) const;
  Result<TgStatusResp> tg_status() const;
  Result<TgStatusResp> tg_unlink() const;
  Result<std::string> tg_ask(std::string_view host, std::string_view controller, std::string_view number) const;
  Result<std::string> tg_answer(std::string_view ask) const;

  // One request: `body` (already compact JSON) or none, signed when asked; the reply's body on a
  // 2xx status, else the meeting point's failure.
  Result<std::string> call_raw(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                               bool sign) const;
  template <class Reply, class Req>
  Result<Reply> call(std::string_view method, std::string_view path, const Req* req, bool sign) const {
    std::optional<std::string> body;
    if (req) {
      auto text = dump(to_json(*req));
      if (!text) return fail(text.error());
      body = std::move(*text);
    }
    auto raw = call_raw(method, path, body, sign);
    if (!raw) return fail(raw.error());
    auto rec = read_reply<Reply>(*raw);
    if (!rec) return fail(Error::invalid("unexpected reply from the meeting point: " + rec.error()));
    return std::move(*rec);
  }

  // The wall clock of signatures, the inbox's clock window and the seen table; tests move it.
  void set_clock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }
  std::int64_t clock() const { return clock_(); }
  std::size_t seen_count() const;

 private:
  Signal(std::string base, DeviceKeys keys);
  static Result<std::string> dump(const OJson& j);
  // Adds the four signature headers of a request.
  Result<void> sign_into(std::vector<std::pair<std::string, std::string>>& headers, std::string_view method,
                         std::string_view path, std::string_view body) const;
  static Error transport_error(const http::Failure& f);
  static Error server_error(const http::Reply& reply);

  std::string base_;
  http::Agent agent_;
  DeviceKeys keys_;
  std::shared_ptr<SeenNonces> seen_;
  std::shared_ptr<const std::atomic<bool>> cancel_;
  std::function<std::int64_t()> clock_ = [] { return now(); };
};

}  // namespace zd::remote
