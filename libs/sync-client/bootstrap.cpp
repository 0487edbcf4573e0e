#include "sync-client/bootstrap.h"

#include "base/base64.h"
#include "base/unicode.h"
#include "sync-client/address.h"
#include "sync-client/client.h"
#include "sync-client/http.h"
#include "sync-client/trusted.h"

namespace zd::sync_client {

SResult<Identity> bootstrap_register(std::string_view server, std::string_view setup_token,
                                     std::string_view device_name, const Cancel& cancel) {
  auto base = validate_base(server);
  if (!base) return std::unexpected(base.error());
  auto info = server_info(*base, cancel);
  if (!info) return std::unexpected(info.error());
  if (!info->open_for_bootstrap)
    return fail(SyncError::message("this server already has a first device; join it from that device instead"));
  auto keys = sync_proto::DeviceKeys::generate();
  if (!keys) return fail(proto_message(keys.error()));

  BootstrapReq req{std::string(unicode::trim(setup_token)), std::string(device_name), b64_encode(keys->sign_pk()),
                   b64_encode(keys->seal_pk())};
  std::string body;
  try {
    body = to_json(req).dump();
  } catch (const std::exception& e) {
    wipe(req.setup_token);
    return fail(SyncError::message(e.what()));
  }
  wipe(req.setup_token);
  auto request = build_request("POST", *base + "/v1/bootstrap", Bytes(body.begin(), body.end()), Signing{});
  wipe(body);
  if (!request) return std::unexpected(request.error());
  Agent agent = new_agent(cancel);
  auto reply = agent.send(*request);
  wipe(request->body);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299) return fail(server_error(reply->status, reply->body));
  auto resp = parse_body(reply->body, read_bootstrap_resp);
  if (!resp) return fail(SyncError::message("unexpected server reply: " + resp.error().message));

  SyncState state;
  state.server = *base;
  state.server_pk = info->signing_pk;
  state.device_id = resp->device_id;
  state.account_id = resp->account_id;
  return Identity{std::move(state), std::move(*keys)};
}

SResult<SyncState> bootstrap(std::string_view server, std::string_view setup_token, std::string_view device_name,
                             vault::Vault& v) {
  auto id = bootstrap_register(server, setup_token, device_name);
  if (!id) return std::unexpected(id.error());
  if (auto ok = save_identity(v, id->state, id->keys); !ok) return std::unexpected(ok.error());
  if (auto ok = note_name(v, trusted_self(id->state.device_id, id->keys), device_name); !ok) return std::unexpected(ok.error());
  return std::move(id->state);
}

}  // namespace zd::sync_client
