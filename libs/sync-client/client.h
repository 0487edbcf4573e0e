// The signed client of one device: every request carries the device id, a timestamp, a fresh
// nonce and the device's signature over them and the body.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "sync-client/error.h"
#include "sync-client/http.h"
#include "sync-client/records.h"
#include "sync-proto/device_keys.h"

namespace zd::sync_client {

struct SyncState;

// The error of a reply that is not a success: the server's `error` text, else up to 120
// characters of the body; 401 is always the not-allowed sentence.
SyncError server_error(std::uint16_t status, ByteView body);

class Client {
 public:
  // Refuses the stored address as validate_base does.
  static SResult<Client> make(const SyncState& state, sync_proto::DeviceKeys keys);

  SResult<Reply> call(std::string_view method, std::string_view path, Bytes body);
  SResult<Reply> call_raw(std::string_view method, std::string_view path, Bytes body, std::int64_t timestamp,
                          std::string nonce);

  // GET and DELETE send no body; other methods send the record, or null without one. A 2xx reply
  // is read as R; any other status becomes server_error.
  template <class R>
  SResult<R> json(std::string_view method, std::string_view path, const std::optional<OJson>& request,
                  ReadResult<R> (*read)(const Json&)) {
    auto body = body_for(method, request);
    if (!body) return std::unexpected(body.error());
    auto reply = call(method, path, std::move(*body));
    if (!reply) return std::unexpected(reply.error());
    if (reply->status < 200 || reply->status > 299) return std::unexpected(server_error(reply->status, reply->body));
    auto r = parse_body(reply->body, read);
    if (!r) return std::unexpected(SyncError::message("unexpected server reply: " + r.error().message));
    return std::move(*r);
  }

  // Ends the request under way (within about a second) and refuses further ones once `flag` is set.
  void cancel_on(std::shared_ptr<const std::atomic<bool>> flag) {
    cancel_ = flag;
    agent_.cancel_on(std::move(flag));
  }
  bool cancelled() const { return cancel_ && cancel_->load(); }

  const std::string& base() const { return base_; }
  const std::string& device_id() const { return device_id_; }
  const sync_proto::DeviceKeys& keys() const { return keys_; }

 private:
  Client(std::string base, std::string device_id, sync_proto::DeviceKeys keys)
      : base_(std::move(base)), device_id_(std::move(device_id)), keys_(std::move(keys)) {}
  static SResult<Bytes> body_for(std::string_view method, const std::optional<OJson>& request);

  std::string base_;
  std::string device_id_;
  Agent agent_;
  std::shared_ptr<const std::atomic<bool>> cancel_;
  sync_proto::DeviceKeys keys_;  // zeroed with the client
};

}  // namespace zd::sync_client
