#include "remote-proto/message.h"

#include "base/base64.h"
#include "base/secret.h"
#include "remote-proto/digest.h"
#include "sync-proto/sealed_box.h"

namespace zd::remote_proto {
namespace {

constexpr std::string_view SIGNED_LABEL = "zavik-remote/v1";
constexpr std::string_view SIGNED_PURPOSE = "message";
constexpr std::string_view AAD_LABEL = "zavik-remote message\n";
constexpr std::size_t SIGNATURE_BYTES = 64;
// Room for the members of the signed record around its body.
constexpr std::size_t JSON_BUFFER_START = 128;

// Texts that may hold a body's credentials are overwritten when they go.
struct WipedString {
  std::string s;
  ~WipedString() { wipe(s); }
};
struct WipedJson {
  Json j;
  ~WipedJson() { wipe_strings(j); }
};

std::string b64(ByteView b) { return b64_encode(b); }

RResult<std::string> dump_compact(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception&) {
    return fail(RemoteErrc::Malformed);
  }
}

}  // namespace

RResult<std::string> body_text(const Json& body) {
  // Json keeps object members in a std::map<std::string>, which orders keys byte by byte, and
  // writes compactly with only the escapes JSON requires (lower-case \u00xx for the rest below 0x20).
  return dump_compact(body);
}

std::string signed_bytes(std::string_view kind, std::string_view from_sign, std::string_view from_seal,
                         std::string_view to_sign, std::int64_t ts, std::string_view nonce,
                         std::string_view body_text) {
  std::string out;
  for (std::string_view line : {SIGNED_LABEL, SIGNED_PURPOSE, kind, from_sign, from_seal, to_sign}) {
    out += line;
    out += '\n';
  }
  out += std::to_string(ts);
  out += '\n';
  out += nonce;
  out += '\n';
  out += sync_proto::hex(sha256(as_bytes(body_text)));
  return out;
}

Bytes message_aad(const Key32& to_sign) {
  Bytes aad = to_bytes(AAD_LABEL);
  aad.insert(aad.end(), to_sign.begin(), to_sign.end());
  return aad;
}

RResult<Bytes> seal_message(const DeviceKeys& keys, const Key32& to_sign, const Key32& to_seal,
                            std::string_view kind, const Json& body, std::int64_t ts) {
  std::string from_sign = b64(keys.sign_pk());
  std::string from_seal = b64(keys.seal_pk());
  std::string to_sign_b64 = b64(to_sign);
  auto nonce_raw = sync_proto::rand_bytes<MESSAGE_NONCE_BYTES>();
  if (!nonce_raw) return fail(nonce_raw.error());
  std::string nonce = b64(*nonce_raw);
  WipedString text;
  if (auto t = body_text(body)) text.s = std::move(*t);
  else return fail(t.error());
  WipedString signed_text{signed_bytes(kind, from_sign, from_seal, to_sign_b64, ts, nonce, text.s)};
  std::string sig = b64(keys.sign(as_bytes(signed_text.s)));

  // Inner's members in their fixed order; the body goes in as the very text that was signed.
  auto kind_json = dump_compact(Json(std::string(kind)));
  if (!kind_json) return fail(kind_json.error());
  WipedString inner_text;
  inner_text.s.reserve(JSON_BUFFER_START + text.s.size());
  inner_text.s += "{\"from_sign\":\"" + from_sign + "\",\"from_seal\":\"" + from_seal + "\",\"to_sign\":\"" +
                  to_sign_b64 + "\",\"kind\":" + *kind_json + ",\"body\":";
  inner_text.s += text.s;
  inner_text.s += ",\"ts\":" + std::to_string(ts) + ",\"nonce\":\"" + nonce + "\",\"sig\":\"" + sig + "\"}";
  auto sealed = sync_proto::seal(to_seal, message_aad(to_sign), as_bytes(inner_text.s));
  if (!sealed) return fail(sealed.error());
  return std::move(*sealed);
}

RResult<Message> open_message(const DeviceKeys& keys, ByteView sealed, std::int64_t now) {
  Key32 own_sign = keys.sign_pk();
  auto plain = sync_proto::open_sealed(keys.seal_secret(), message_aad(own_sign), sealed);
  if (!plain) return fail(plain.error());

  WipedJson inner;
  if (auto doc = parse_strict_secret(plain->reveal_text())) inner.j = std::move(*doc);
  else return fail(RemoteErrc::Malformed);
  const Json& in = inner.j;
  auto from_sign = json::get_string(in, "from_sign");
  auto from_seal = json::get_string(in, "from_seal");
  auto to_sign = json::get_string(in, "to_sign");
  auto kind = json::get_string(in, "kind");
  const Json* body = json::member(in, "body");
  auto ts = json::get_i64(in, "ts");
  auto nonce = json::get_string(in, "nonce");
  auto sig_b64 = json::get_string(in, "sig");
  if (!from_sign || !from_seal || !to_sign || !kind || !body || !ts || !nonce || !sig_b64)
    return fail(RemoteErrc::Malformed);

  auto to_key = sync_proto::unb64_32(*to_sign);
  if (!to_key) return fail(to_key.error());
  if (*to_key != own_sign) return fail(RemoteErrc::NotForMe);
  // The two may be any 64-bit values; a difference too large to hold is far outside the window.
  std::int64_t diff = 0;
  if (__builtin_sub_overflow(now, *ts, &diff) || diff > MESSAGE_WINDOW_SECS || diff < -MESSAGE_WINDOW_SECS)
    return fail(RemoteErrc::Clock);

  auto from_sign_key = sync_proto::unb64_32(*from_sign);
  if (!from_sign_key) return fail(from_sign_key.error());
  auto from_seal_key = sync_proto::unb64_32(*from_seal);
  if (!from_seal_key) return fail(from_seal_key.error());

  WipedString text;
  if (auto t = body_text(*body)) text.s = std::move(*t);
  else return fail(t.error());

  auto sig = b64_decode(*sig_b64);
  if (!sig) return fail(ProtoError::Malformed);
  if (sig->size() != SIGNATURE_BYTES) return fail(RemoteErrc::Malformed);
  WipedString signed_text{signed_bytes(*kind, *from_sign, *from_seal, *to_sign, *ts, *nonce, text.s)};
  if (auto ok = sync_proto::verify(*from_sign_key, as_bytes(signed_text.s), *sig); !ok) return fail(ok.error());

  Message m;
  m.from_sign = *from_sign_key;
  m.from_seal = *from_seal_key;
  m.kind = std::move(*kind);
  m.body = std::move(inner.j["body"]);
  m.ts = *ts;
  m.nonce = std::move(*nonce);
  return m;
}

}  // namespace zd::remote_proto
