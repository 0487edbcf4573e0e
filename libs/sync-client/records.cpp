#include "sync-client/records.h"

#include "base/record_reader.h"

namespace zd::sync_client {

using json::optional;
using json::required;

// Each record's keys in the order of the API; how a key is read or written follows from its
// member's type.
constexpr auto describe(InfoResp*) {
  using R = InfoResp;
  return std::tuple{required("server", &R::server),
                    required("version", &R::version),
                    required("signing_pk", &R::signing_pk),
                    required("kid", &R::kid),
                    required("open_for_bootstrap", &R::open_for_bootstrap),
                    optional("epoch", &R::epoch),
                    optional("recovery", &R::recovery),
                    optional("multi_account", &R::multi_account)};
}
constexpr auto describe(BootstrapReq*) {
  using R = BootstrapReq;
  return std::tuple{required("setup_token", &R::setup_token), required("name", &R::name),
                    required("sign_pk", &R::sign_pk), required("seal_pk", &R::seal_pk)};
}
constexpr auto describe(BootstrapResp*) {
  return std::tuple{required("device_id", &BootstrapResp::device_id),
                    required("account_id", &BootstrapResp::account_id)};
}
constexpr auto describe(EnrollReq*) {
  using R = EnrollReq;
  return std::tuple{required("name", &R::name), required("sign_pk", &R::sign_pk),
                    required("seal_pk", &R::seal_pk), required("proof", &R::proof)};
}
constexpr auto describe(EnrollResp*) { return std::tuple{required("request_id", &EnrollResp::request_id)}; }
constexpr auto describe(EnrollStatus*) {
  using R = EnrollStatus;
  return std::tuple{required("status", &R::status), optional("account_id", &R::account_id),
                    optional("envelope", &R::envelope), optional("device_id", &R::device_id)};
}
constexpr auto describe(ApproveReq*) { return std::tuple{required("envelope", &ApproveReq::envelope)}; }
constexpr auto describe(PendingEnroll*) {
  using R = PendingEnroll;
  return std::tuple{required("request_id", &R::request_id), required("name", &R::name),
                    required("sign_pk", &R::sign_pk),       required("seal_pk", &R::seal_pk),
                    required("created", &R::created),       optional("proof", &R::proof)};
}
constexpr auto describe(DeviceInfo*) {
  using R = DeviceInfo;
  return std::tuple{required("id", &R::id),           required("name", &R::name),
                    required("sign_pk", &R::sign_pk), required("seal_pk", &R::seal_pk),
                    required("created", &R::created), required("last_seen", &R::last_seen),
                    required("revoked", &R::revoked), optional("via_recovery", &R::via_recovery)};
}
constexpr auto describe(RecoveryEnrollReq*) {
  using R = RecoveryEnrollReq;
  return std::tuple{required("name", &R::name), required("sign_pk", &R::sign_pk),
                    required("seal_pk", &R::seal_pk), optional("recovery_pk", &R::recovery_pk)};
}
constexpr auto describe(RecoveryEnrollResp*) {
  using R = RecoveryEnrollResp;
  return std::tuple{required("device_id", &R::device_id), required("account_id", &R::account_id),
                    required("envelope", &R::envelope), required("epoch", &R::epoch)};
}
constexpr auto describe(RecoveryPutReq*) {
  using R = RecoveryPutReq;
  return std::tuple{required("sign_pk", &R::sign_pk), required("seal_pk", &R::seal_pk),
                    required("envelope", &R::envelope), required("epoch", &R::epoch)};
}
constexpr auto describe(RecordWire*) {
  using R = RecordWire;
  return std::tuple{required("id", &R::id),
                    required("rev", &R::rev),
                    required("deleted", &R::deleted),
                    required("nonce", &R::nonce),
                    required("ct", &R::ct),
                    optional("seq", &R::seq),
                    optional("updated_at", &R::updated_at)};
}
constexpr auto describe(PutRecordReq*) {
  using R = PutRecordReq;
  return std::tuple{required("rev", &R::rev), required("deleted", &R::deleted), required("nonce", &R::nonce),
                    required("ct", &R::ct), required("epoch", &R::epoch)};
}
constexpr auto describe(ChangesResp*) {
  using R = ChangesResp;
  return std::tuple{required("records", &R::records), required("cursor", &R::cursor),
                    required("more", &R::more), optional("recovery", &R::recovery),
                    optional("epoch", &R::epoch)};
}
constexpr auto describe(ConflictResp*) {
  return std::tuple{required("error", &ConflictResp::error), required("current", &ConflictResp::current)};
}
constexpr auto describe(RotationEnvelopeWire*) {
  return std::tuple{required("device_id", &RotationEnvelopeWire::device_id),
                    required("envelope", &RotationEnvelopeWire::envelope)};
}
constexpr auto describe(RotateReq*) {
  using R = RotateReq;
  return std::tuple{required("revoke", &R::revoke), required("from_epoch", &R::from_epoch),
                    required("records", &R::records), required("envelopes", &R::envelopes)};
}
constexpr auto describe(RotateResp*) { return std::tuple{required("epoch", &RotateResp::epoch)}; }
constexpr auto describe(RotationResp*) {
  return std::tuple{required("envelope", &RotationResp::envelope), required("epoch", &RotationResp::epoch)};
}
constexpr auto describe(ApiError*) { return std::tuple{required("error", &ApiError::error)}; }

ReadResult<InfoResp> read_info(const Json& j) { return json::read_described<InfoResp>(j); }
ReadResult<BootstrapResp> read_bootstrap_resp(const Json& j) {
  return json::read_described<BootstrapResp>(j);
}
ReadResult<EnrollResp> read_enroll_resp(const Json& j) { return json::read_described<EnrollResp>(j); }
ReadResult<EnrollStatus> read_enroll_status(const Json& j) { return json::read_described<EnrollStatus>(j); }
ReadResult<PendingEnroll> read_pending(const Json& j) { return json::read_described<PendingEnroll>(j); }
ReadResult<std::vector<PendingEnroll>> read_pending_list(const Json& j) {
  return json::read_list<PendingEnroll>(j, read_pending);
}
ReadResult<DeviceInfo> read_device(const Json& j) { return json::read_described<DeviceInfo>(j); }
ReadResult<std::vector<DeviceInfo>> read_device_list(const Json& j) {
  return json::read_list<DeviceInfo>(j, read_device);
}
ReadResult<RecoveryEnrollResp> read_recovery_enroll_resp(const Json& j) {
  return json::read_described<RecoveryEnrollResp>(j);
}
ReadResult<RecordWire> read_record_wire(const Json& j) { return json::read_described<RecordWire>(j); }
ReadResult<ChangesResp> read_changes(const Json& j) { return json::read_described<ChangesResp>(j); }
ReadResult<ConflictResp> read_conflict(const Json& j) { return json::read_described<ConflictResp>(j); }
ReadResult<RotateResp> read_rotate_resp(const Json& j) { return json::read_described<RotateResp>(j); }
ReadResult<RotationResp> read_rotation_resp(const Json& j) { return json::read_described<RotationResp>(j); }
ReadResult<ApiError> read_api_error(const Json& j) { return json::read_described<ApiError>(j); }

OJson to_json(const BootstrapReq& r) { return json::write_described(r); }
OJson to_json(const EnrollReq& r) { return json::write_described(r); }

OJson to_json(const ApproveReq& r) { return json::write_described(r); }

OJson to_json(const DeviceInfo& r) { return json::write_described(r); }
OJson to_json(const RecoveryEnrollReq& r) { return json::write_described(r); }
OJson to_json(const RecoveryPutReq& r) { return json::write_described(r); }
OJson to_json(const RecordWire& r) { return json::write_described(r); }
OJson to_json(const PutRecordReq& r) { return json::write_described(r); }
OJson to_json(const RotationEnvelopeWire& r) { return json::write_described(r); }
OJson to_json(const RotateReq& r) { return json::write_described(r); }

}  // namespace zd::sync_client
