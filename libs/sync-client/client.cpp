#include "sync-client/client.h"

#include "base/unicode.h"
#include "sync-client/address.h"
#include "sync-client/identity.h"
#include "sync-proto/bytes.h"

namespace zd::sync_client {

namespace {
constexpr std::size_t MESSAGE_CHARS = 120;
constexpr std::uint16_t UNAUTHORIZED = 401;
}  // namespace

SyncError server_error(std::uint16_t status, ByteView body) {
  std::string message;
  if (auto e = parse_body(body, read_api_error)) {
    message = std::move(e->error);
  } else {
    std::u32string text = unicode::decode(as_chars(body));
    if (text.size() > MESSAGE_CHARS) text.resize(MESSAGE_CHARS);
    message = unicode::encode(text);
  }
  if (status == UNAUTHORIZED) return SyncError::not_allowed();
  return SyncError::server(status, std::move(message));
}

SResult<Client> Client::make(const SyncState& state, sync_proto::DeviceKeys keys) {
  auto base = validate_base(state.server);
  if (!base) return std::unexpected(base.error());  // `keys` zeroes itself here
  return Client(std::move(*base), state.device_id, std::move(keys));
}

SResult<Reply> Client::call(std::string_view method, std::string_view path, Bytes body) {
  auto nonce = sync_proto::random_id();
  if (!nonce) return fail(proto_message(nonce.error()));
  return call_raw(method, path, std::move(body), now(), std::move(*nonce));
}

SResult<Reply> Client::call_raw(std::string_view method, std::string_view path, Bytes body, std::int64_t timestamp,
                                std::string nonce) {
  Signing signing{&keys_, device_id_, timestamp, std::move(nonce)};
  auto request = build_request(method, base_ + std::string(path), std::move(body), signing);
  if (!request) return std::unexpected(request.error());
  return agent_.send(*request);
}

SResult<Bytes> Client::body_for(std::string_view method, const std::optional<OJson>& request) {
  if (method == "GET" || method == "DELETE") return Bytes{};
  if (!request) return to_bytes("null");
  try {
    return to_bytes(request->dump());
  } catch (const std::exception& e) {  // text that is not UTF-8
    return fail(SyncError::message(e.what()));
  }
}

}  // namespace zd::sync_client
