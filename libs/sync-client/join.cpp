#include "sync-client/join.h"

#include "base/base64.h"
#include "sync-client/address.h"
#include "sync-client/trusted.h"
#include "sync-proto/codes.h"
#include "sync-proto/envelopes.h"
#include "sync-proto/keyed_check.h"
#include "sync-proto/recovery.h"

namespace zd::sync_client {

namespace {

constexpr std::string_view NO_DEVICES_YET = "this server has no devices yet; set it up as the first device instead";
constexpr std::string_view FORGED_APPROVAL =
    "the approval did not match the pairing code on this screen, so it was not accepted. It may have been forged: "
    "stop and check your server";
constexpr std::string_view BAD_CODE = "the pairing code is 16 letters and digits, like ABCD-EFGH-JKLM-NPQR";
constexpr std::string_view NO_PROOF =
    "this request has no pairing proof: make sure the sync server and Zavik Deck on the new device are both up to "
    "date, then try again";
constexpr std::string_view CODE_MISMATCH =
    "that code does not match this request. Check the code on the new device. If it is right, the request may have "
    "been tampered with: reject it";
constexpr std::string_view BAD_RECOVERY_KEY =
    "a sync recovery key looks like SYNC-ABCD-EFGH-\u2026 (32 letters and digits after SYNC)";
constexpr std::string_view NO_WORKING_RECOVERY =
    "this account has no sync recovery key that works. A recovery key stops working when a device is removed; ask for "
    "access from a device that is still in, or restore the old computer from a backup";
constexpr std::string_view NOT_THIS_ACCOUNT =
    "that is not this account's sync recovery key (or this computer's clock is wrong). A recovery key stops working when a "
    "new one is made or a device is removed";
constexpr std::string_view FORGED_RECOVERY =
    "the server's copy of the vault key did not verify against the recovery key, so it was not accepted. It may have "
    "been forged: stop and check your server";
constexpr std::string_view OLD_RECOVERY = "the server's copy of the vault key is not the current one, so it was not accepted";
SResult<std::string> compact(const OJson& j) {
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return fail(SyncError::message(e.what()));
  }
}

// One unsigned POST with a fresh agent; 2xx is read as R.
template <class R>
SResult<R> post_unsigned(const std::string& url, const OJson& body, ReadResult<R> (*read)(const Json&),
                         const Cancel& cancel) {
  auto text = compact(body);
  if (!text) return std::unexpected(text.error());
  auto request = build_request("POST", url, to_bytes(*text), Signing{});
  if (!request) return std::unexpected(request.error());
  Agent agent = new_agent(cancel);
  auto reply = agent.send(*request);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299) return fail(server_error(reply->status, reply->body));
  auto r = parse_body(reply->body, read);
  if (!r) return fail(SyncError::message("unexpected server reply: " + r.error().message));
  return std::move(*r);
}

SyncState initial_state(std::string server, std::string server_pk, std::string device_id, std::string account_id,
                        std::uint32_t epoch) {
  SyncState s;
  s.server = std::move(server);
  s.server_pk = std::move(server_pk);
  s.device_id = std::move(device_id);
  s.account_id = std::move(account_id);
  s.epoch = epoch;
  return s;
}

}  // namespace

SResult<JoinRequest> join_request(std::string_view server, std::string_view device_name, const Cancel& cancel) {
  auto base = validate_base(server);
  if (!base) return std::unexpected(base.error());
  auto info = server_info(*base, cancel);
  if (!info) return std::unexpected(info.error());
  if (info->open_for_bootstrap) return fail(SyncError::message(std::string(NO_DEVICES_YET)));
  auto keys = sync_proto::DeviceKeys::generate();
  if (!keys) return fail(proto_message(keys.error()));
  auto secret = sync_proto::rand_secret(sync_proto::PAIRING_SECRET_BYTES);
  if (!secret) return fail(proto_message(secret.error()));
  std::string proof = sync_proto::enroll_proof(secret->reveal(), device_name, keys->sign_pk(), keys->seal_pk());
  EnrollReq req{std::string(device_name), b64_encode(keys->sign_pk()), b64_encode(keys->seal_pk()), proof};
  auto resp = post_unsigned(*base + "/v1/enroll/request", to_json(req), read_enroll_resp, cancel);
  if (!resp) return std::unexpected(resp.error());  // keys and secret zero themselves
  return JoinRequest{*base, resp->request_id, info->signing_pk, std::move(*keys), std::move(*secret)};
}

SResult<JoinPoll> join_poll(const JoinRequest& join, const Cancel& cancel) {
  std::string path = "/v1/enroll/" + join.request_id + "/status";
  auto nonce = sync_proto::random_id();
  if (!nonce) return fail(proto_message(nonce.error()));
  auto request = build_request("GET", join.server + path, {}, Signing{&join.keys, std::nullopt, now(), *nonce});
  if (!request) return std::unexpected(request.error());
  Agent agent = new_agent(cancel);
  auto reply = agent.send(*request);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return fail(server_error(reply->status, reply->body));
  auto status = parse_body(reply->body, read_enroll_status);
  if (!status) return fail(SyncError::message(status.error().message));

  JoinPoll out;
  if (status->status == "pending") return out;
  if (status->status == "rejected") {
    out.kind = JoinPoll::Kind::Rejected;
    return out;
  }
  if (status->status != "approved") return fail(SyncError::message("unknown status " + status->status));
  if (!status->envelope) return fail(SyncError::message("approved without envelope"));
  auto envelope = b64_decode(*status->envelope);
  if (!envelope) return fail(proto_message(sync_proto::ProtoError::Malformed));
  auto opened = sync_proto::open_approval(join.keys.seal_secret(), join.request_id, join.pairing_secret.reveal(),
                                          *envelope);
  if (!opened) return fail(SyncError::message(std::string(FORGED_APPROVAL)));
  out.kind = JoinPoll::Kind::Approved;
  out.approval = JoinApproval{initial_state(join.server, join.server_key, status->device_id.value_or(""),
                                            status->account_id.value_or(""), opened->epoch),
                              std::move(opened->vault_key)};
  return out;
}

SResult<Reply> recovery_enroll_raw(const std::string& base, const sync_proto::DeviceKeys& recovery, Bytes body,
                                   std::int64_t timestamp, std::string nonce, const Cancel& cancel) {
  auto request =
      build_request("POST", base + "/v1/recovery/enroll", std::move(body), Signing{&recovery, std::nullopt, timestamp, std::move(nonce)});
  if (!request) return std::unexpected(request.error());
  Agent agent = new_agent(cancel);
  return agent.send(*request);
}

SResult<RecoveryJoin> join_with_recovery(std::string_view server, std::string_view device_name,
                                         std::string_view recovery_key, const Cancel& cancel) {
  auto base = validate_base(server);
  if (!base) return std::unexpected(base.error());
  auto secret = sync_proto::parse_recovery_key(recovery_key);
  if (!secret) return fail(SyncError::message(std::string(BAD_RECOVERY_KEY)));
  auto info = server_info(*base, cancel);
  if (!info) return std::unexpected(info.error());
  if (info->open_for_bootstrap && !info->multi_account) return fail(SyncError::message(std::string(NO_DEVICES_YET)));
  if (!info->recovery) return fail(SyncError::message(std::string(NO_WORKING_RECOVERY)));

  sync_proto::RecoveryKeys rk = sync_proto::recovery_keys(secret->reveal());
  sync_proto::DeviceKeys recovery = rk.device_keys();
  auto keys = sync_proto::DeviceKeys::generate();
  if (!keys) return fail(proto_message(keys.error()));
  RecoveryEnrollReq req{std::string(device_name), b64_encode(keys->sign_pk()), b64_encode(keys->seal_pk()),
                        b64_encode(recovery.sign_pk())};
  auto body = compact(to_json(req));
  if (!body) return std::unexpected(body.error());
  auto nonce = sync_proto::random_id();
  if (!nonce) return fail(proto_message(nonce.error()));
  auto reply = recovery_enroll_raw(*base, recovery, to_bytes(*body), now(), *nonce, cancel);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 401 || reply->status == 404) return fail(SyncError::message(std::string(NOT_THIS_ACCOUNT)));
  if (reply->status < 200 || reply->status > 299) return fail(server_error(reply->status, reply->body));
  auto resp = parse_body(reply->body, read_recovery_enroll_resp);
  if (!resp) return fail(SyncError::message("unexpected server reply: " + resp.error().message));
  auto envelope = b64_decode(resp->envelope);
  if (!envelope) return fail(proto_message(sync_proto::ProtoError::Malformed));
  auto opened = sync_proto::open_recovery(rk, *envelope);
  if (!opened) return fail(SyncError::message(std::string(FORGED_RECOVERY)));
  if (opened->epoch != resp->epoch) return fail(SyncError::message(std::string(OLD_RECOVERY)));
  return RecoveryJoin{initial_state(*base, info->signing_pk, resp->device_id, resp->account_id, resp->epoch),
                      std::move(opened->vault_key), std::move(*keys)};
}

SResult<Approved> approve(Client& client, const PendingEnroll& request, std::string_view code, ByteView vault_key,
                            std::uint32_t epoch, const Json& word) {
  auto secret = sync_proto::parse_pairing_secret(code);
  if (!secret) return fail(SyncError::message(std::string(BAD_CODE)));
  auto sign_pk = sync_proto::unb64_32(request.sign_pk);
  if (!sign_pk) return fail(proto_message(sign_pk.error()));
  auto seal_pk = sync_proto::unb64_32(request.seal_pk);
  if (!seal_pk) return fail(proto_message(seal_pk.error()));
  if (request.proof.empty()) return fail(SyncError::message(std::string(NO_PROOF)));
  if (!sync_proto::verify_enroll_proof(secret->reveal(), request.name, *sign_pk, *seal_pk, request.proof))
    return fail(SyncError::message(std::string(CODE_MISMATCH)));
  auto sealed = sync_proto::seal_approval(*seal_pk, request.request_id, secret->reveal(), vault_key, epoch);
  if (!sealed) return fail(proto_message(sealed.error()));
  auto dev = client.json("POST", "/v1/enroll/" + request.request_id + "/approve",
                         to_json(ApproveReq{b64_encode(*sealed)}), read_device);
  if (!dev) return std::unexpected(dev.error());
  // The keys and the name the code vouched for, not what the server says about the device afterwards.
  Json let_in = approver_entry(TrustedDevice{dev->id, request.sign_pk, request.seal_pk}, client.keys(), epoch,
                               secret->reveal(), request.request_id, word, request.name);
  return Approved{std::move(*dev), std::move(let_in), request.name};
}

SResult<void> reject(Client& client, std::string_view request_id) {
  auto r = client.json("POST", "/v1/enroll/" + std::string(request_id) + "/reject", std::nullopt, read_any);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace zd::sync_client
