#include "sync-client/records.h"

#include "base/record_reader.h"

namespace zd::sync_client {

using json::Fields;

ReadResult<InfoResp> read_info(const Json& j) {
  Fields f(j);
  InfoResp r;
  f.text("server", r.server);
  f.text("version", r.version);
  f.text("signing_pk", r.signing_pk);
  f.text("kid", r.kid);
  f.boolean("open_for_bootstrap", r.open_for_bootstrap);
  f.u32("epoch", r.epoch, false);
  f.boolean("recovery", r.recovery, false);
  f.boolean("multi_account", r.multi_account, false);
  return f.done(std::move(r));
}

ReadResult<BootstrapResp> read_bootstrap_resp(const Json& j) {
  Fields f(j);
  BootstrapResp r;
  f.text("device_id", r.device_id);
  f.text("account_id", r.account_id);
  return f.done(std::move(r));
}

ReadResult<EnrollResp> read_enroll_resp(const Json& j) {
  Fields f(j);
  EnrollResp r;
  f.text("request_id", r.request_id);
  return f.done(std::move(r));
}

ReadResult<EnrollStatus> read_enroll_status(const Json& j) {
  Fields f(j);
  EnrollStatus r;
  f.text("status", r.status);
  f.opt_text("account_id", r.account_id);
  f.opt_text("envelope", r.envelope);
  f.opt_text("device_id", r.device_id);
  f.opt_text("approver_pk", r.approver_pk);
  f.opt_text("approver_check", r.approver_check);
  return f.done(std::move(r));
}

ReadResult<PendingEnroll> read_pending(const Json& j) {
  Fields f(j);
  PendingEnroll r;
  f.text("request_id", r.request_id);
  f.text("name", r.name);
  f.text("sign_pk", r.sign_pk);
  f.text("seal_pk", r.seal_pk);
  f.i64("created", r.created);
  f.text_or("proof", r.proof);
  return f.done(std::move(r));
}

ReadResult<std::vector<PendingEnroll>> read_pending_list(const Json& j) {
  return json::read_list<PendingEnroll>(j, read_pending);
}

ReadResult<DeviceInfo> read_device(const Json& j) {
  Fields f(j);
  DeviceInfo r;
  f.text("id", r.id);
  f.text("name", r.name);
  f.text("sign_pk", r.sign_pk);
  f.text("seal_pk", r.seal_pk);
  f.i64("created", r.created);
  f.i64("last_seen", r.last_seen);
  f.boolean("revoked", r.revoked);
  f.boolean("via_recovery", r.via_recovery, false);
  return f.done(std::move(r));
}

ReadResult<std::vector<DeviceInfo>> read_device_list(const Json& j) {
  return json::read_list<DeviceInfo>(j, read_device);
}

ReadResult<RecoveryEnrollResp> read_recovery_enroll_resp(const Json& j) {
  Fields f(j);
  RecoveryEnrollResp r;
  f.text("device_id", r.device_id);
  f.text("account_id", r.account_id);
  f.text("envelope", r.envelope);
  f.u32("epoch", r.epoch);
  return f.done(std::move(r));
}

ReadResult<RecordWire> read_record_wire(const Json& j) {
  Fields f(j);
  RecordWire r;
  f.text("id", r.id);
  f.u64("rev", r.rev);
  f.boolean("deleted", r.deleted);
  f.text("nonce", r.nonce);
  f.text("ct", r.ct);
  f.i64("seq", r.seq, false);
  f.i64("updated_at", r.updated_at, false);
  return f.done(std::move(r));
}

ReadResult<ChangesResp> read_changes(const Json& j) {
  Fields f(j);
  ChangesResp r;
  f.list("records", r.records, read_record_wire);
  f.i64("cursor", r.cursor);
  f.boolean("more", r.more);
  f.opt_text("recovery", r.recovery);
  f.u32("epoch", r.epoch, false);
  return f.done(std::move(r));
}

ReadResult<ConflictResp> read_conflict(const Json& j) {
  Fields f(j);
  ConflictResp r;
  f.text("error", r.error);
  f.object("current", r.current, read_record_wire);
  return f.done(std::move(r));
}

ReadResult<RotateResp> read_rotate_resp(const Json& j) {
  Fields f(j);
  RotateResp r;
  f.u32("epoch", r.epoch);
  return f.done(std::move(r));
}

ReadResult<RotationResp> read_rotation_resp(const Json& j) {
  Fields f(j);
  RotationResp r;
  f.text("envelope", r.envelope);
  f.u32("epoch", r.epoch);
  return f.done(std::move(r));
}

ReadResult<ApiError> read_api_error(const Json& j) {
  Fields f(j);
  ApiError r;
  f.text("error", r.error);
  return f.done(std::move(r));
}

OJson to_json(const BootstrapReq& r) {
  OJson j;
  j["setup_token"] = r.setup_token;
  j["name"] = r.name;
  j["sign_pk"] = r.sign_pk;
  j["seal_pk"] = r.seal_pk;
  return j;
}

OJson to_json(const EnrollReq& r) {
  OJson j;
  j["name"] = r.name;
  j["sign_pk"] = r.sign_pk;
  j["seal_pk"] = r.seal_pk;
  j["proof"] = r.proof;
  return j;
}

OJson to_json(const ApproveReq& r) {
  OJson j;
  j["envelope"] = r.envelope;
  if (!r.approver_pk.empty()) {
    j["approver_pk"] = r.approver_pk;
    j["approver_check"] = r.approver_check;
  }
  return j;
}

OJson to_json(const DeviceInfo& r) {
  OJson j;
  j["id"] = r.id;
  j["name"] = r.name;
  j["sign_pk"] = r.sign_pk;
  j["seal_pk"] = r.seal_pk;
  j["created"] = r.created;
  j["last_seen"] = r.last_seen;
  j["revoked"] = r.revoked;
  j["via_recovery"] = r.via_recovery;
  return j;
}

OJson to_json(const RecoveryEnrollReq& r) {
  OJson j;
  j["name"] = r.name;
  j["sign_pk"] = r.sign_pk;
  j["seal_pk"] = r.seal_pk;
  if (r.recovery_pk) j["recovery_pk"] = *r.recovery_pk;
  return j;
}

OJson to_json(const RecoveryPutReq& r) {
  OJson j;
  j["sign_pk"] = r.sign_pk;
  j["seal_pk"] = r.seal_pk;
  j["envelope"] = r.envelope;
  j["epoch"] = r.epoch;
  return j;
}

OJson to_json(const RecordWire& r) {
  OJson j;
  j["id"] = r.id;
  j["rev"] = r.rev;
  j["deleted"] = r.deleted;
  j["nonce"] = r.nonce;
  j["ct"] = r.ct;
  j["seq"] = r.seq;
  j["updated_at"] = r.updated_at;
  return j;
}

OJson to_json(const PutRecordReq& r) {
  OJson j;
  j["rev"] = r.rev;
  j["deleted"] = r.deleted;
  j["nonce"] = r.nonce;
  j["ct"] = r.ct;
  j["epoch"] = r.epoch;
  return j;
}

OJson to_json(const RotationEnvelopeWire& r) {
  OJson j;
  j["device_id"] = r.device_id;
  j["envelope"] = r.envelope;
  return j;
}

OJson to_json(const RotateReq& r) {
  OJson j;
  j["revoke"] = r.revoke;
  j["from_epoch"] = r.from_epoch;
  j["records"] = OJson::array();
  for (const auto& rec : r.records) j["records"].push_back(to_json(rec));
  j["envelopes"] = OJson::array();
  for (const auto& e : r.envelopes) j["envelopes"].push_back(to_json(e));
  return j;
}

}  // namespace zd::sync_client
