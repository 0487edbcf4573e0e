// Joining an account: by pairing code (request, polls, approval or rejection on a device that is
// already in) or with the account's sync recovery key.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "sync-client/client.h"
#include "sync-client/identity.h"
#include "sync-proto/device_keys.h"

namespace zd::sync_client {

struct JoinRequest {
  std::string server;
  std::string request_id;
  std::string server_key;
  sync_proto::DeviceKeys keys;
  Secret pairing_secret;  // 10 bytes, shown as the pairing code
};

struct JoinApproval {
  SyncState state;
  Secret vault_key;
};

struct JoinPoll {
  enum class Kind { Pending, Rejected, Approved };
  Kind kind = Kind::Pending;
  std::optional<JoinApproval> approval;
};

struct RecoveryJoin {
  SyncState state;
  Secret vault_key;
  sync_proto::DeviceKeys keys;
};

// `cancel`, once set, ends the request under way and refuses further ones.
SResult<JoinRequest> join_request(std::string_view server, std::string_view device_name, const Cancel& cancel = {});
SResult<JoinPoll> join_poll(const JoinRequest& join, const Cancel& cancel = {});
SResult<RecoveryJoin> join_with_recovery(std::string_view server, std::string_view device_name,
                                         std::string_view recovery_key, const Cancel& cancel = {});
// POST /v1/recovery/enroll signed by the recovery signing key, without a device header.
SResult<Reply> recovery_enroll_raw(const std::string& base, const sync_proto::DeviceKeys& recovery, Bytes body,
                                   std::int64_t timestamp, std::string nonce, const Cancel& cancel = {});

// On a device that is already in: checks the request against the typed code, then seals the vault
// key to the new device. Answers the new device and the entry to store for it, which carries this
// device's word (trusted.h).
struct Approved {
  DeviceInfo device;
  Json let_in;
  std::string name;  // the request's, which the code checked
};
SResult<Approved> approve(Client& client, const PendingEnroll& request, std::string_view code, ByteView vault_key,
                          std::uint32_t epoch, const Json& word);
SResult<void> reject(Client& client, std::string_view request_id);

}  // namespace zd::sync_client
