// The records of the sync server's API, version 1. Reading is strict: unknown keys are ignored,
// but a repeated key, a wrong type or a missing required key fails. Writing keeps the keys in
// the order of the API.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"

namespace zd::sync_client {

template <class R>
using ReadResult = std::expected<R, JsonError>;

struct InfoResp {
  std::string server, version, signing_pk, kid;
  bool open_for_bootstrap = false;
  std::uint32_t epoch = 0;
  bool recovery = false;
  bool multi_account = false;
};

struct BootstrapReq {
  std::string setup_token, name, sign_pk, seal_pk;
};
struct BootstrapResp {
  std::string device_id, account_id;
};

struct EnrollReq {
  std::string name, sign_pk, seal_pk, proof;
};
struct EnrollResp {
  std::string request_id;
};
struct EnrollStatus {
  std::string status;
  std::optional<std::string> account_id, envelope, device_id;
};
struct PendingEnroll {
  std::string request_id, name, sign_pk, seal_pk;
  std::int64_t created = 0;
  std::string proof;
};
struct ApproveReq {
  std::string envelope;
};

struct DeviceInfo {
  std::string id, name, sign_pk, seal_pk;
  std::int64_t created = 0, last_seen = 0;
  bool revoked = false;
  bool via_recovery = false;
};

struct RecoveryEnrollReq {
  std::string name, sign_pk, seal_pk;
  std::optional<std::string> recovery_pk;
};
struct RecoveryEnrollResp {
  std::string device_id, account_id, envelope;
  std::uint32_t epoch = 0;
};
struct RecoveryPutReq {
  std::string sign_pk, seal_pk, envelope;
  std::uint32_t epoch = 0;
};

struct RecordWire {
  std::string id;
  std::uint64_t rev = 0;
  bool deleted = false;
  std::string nonce, ct;
  std::int64_t seq = 0, updated_at = 0;
  bool operator==(const RecordWire&) const = default;
};
struct PutRecordReq {
  std::uint64_t rev = 0;
  bool deleted = false;
  std::string nonce, ct;
  std::uint32_t epoch = 0;
};
struct ChangesResp {
  std::vector<RecordWire> records;
  std::int64_t cursor = 0;
  bool more = false;
  std::optional<std::string> recovery;
  std::uint32_t epoch = 0;
};
struct ConflictResp {
  std::string error;
  RecordWire current;
};

struct RotationEnvelopeWire {
  std::string device_id, envelope;
};
struct RotateReq {
  std::string revoke;
  std::uint32_t from_epoch = 0;
  std::vector<RecordWire> records;
  std::vector<RotationEnvelopeWire> envelopes;
};
struct RotateResp {
  std::uint32_t epoch = 0;
};
struct RotationResp {
  std::string envelope;
  std::uint32_t epoch = 0;
};

struct ApiError {
  std::string error;
};

// Readers of a parsed value.
ReadResult<InfoResp> read_info(const Json& j);
ReadResult<BootstrapResp> read_bootstrap_resp(const Json& j);
ReadResult<EnrollResp> read_enroll_resp(const Json& j);
ReadResult<EnrollStatus> read_enroll_status(const Json& j);
ReadResult<PendingEnroll> read_pending(const Json& j);
ReadResult<std::vector<PendingEnroll>> read_pending_list(const Json& j);
ReadResult<DeviceInfo> read_device(const Json& j);
ReadResult<std::vector<DeviceInfo>> read_device_list(const Json& j);
ReadResult<RecoveryEnrollResp> read_recovery_enroll_resp(const Json& j);
ReadResult<RecordWire> read_record_wire(const Json& j);
ReadResult<ChangesResp> read_changes(const Json& j);
ReadResult<ConflictResp> read_conflict(const Json& j);
ReadResult<RotateResp> read_rotate_resp(const Json& j);
ReadResult<RotationResp> read_rotation_resp(const Json& j);
ReadResult<ApiError> read_api_error(const Json& j);
// Any JSON value (replies that are ignored).
inline ReadResult<Json> read_any(const Json& j) { return j; }

// Writers, keys in the API's order.
OJson to_json(const BootstrapReq& r);
OJson to_json(const EnrollReq& r);
OJson to_json(const ApproveReq& r);
OJson to_json(const DeviceInfo& r);
OJson to_json(const RecoveryEnrollReq& r);
OJson to_json(const RecoveryPutReq& r);
OJson to_json(const RecordWire& r);
OJson to_json(const PutRecordReq& r);
OJson to_json(const RotationEnvelopeWire& r);
OJson to_json(const RotateReq& r);

// Parses a body (strictly) and reads it with `read`.
template <class R>
ReadResult<R> parse_body(ByteView body, ReadResult<R> (*read)(const Json&)) {
  auto j = parse_strict(as_chars(body));
  if (!j) return std::unexpected(j.error());
  return read(*j);
}

}  // namespace zd::sync_client
