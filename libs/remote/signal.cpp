#include "remote/signal.h"

#include "base/base64.h"
#include "base/unicode.h"
#include "remote/address.h"
#include "sync-proto/bytes.h"
#include "sync-proto/canonical_request.h"

namespace zd::remote {

namespace {

constexpr std::string_view BAD_ADDRESS = "the meeting point must be an https:// address";

std::string key_b64(const Key32& k) { return b64_encode(ByteView(k.data(), k.size())); }

// The first 120 characters of a body that is no ApiError, invalid UTF-8 replaced.
std::string body_excerpt(std::string_view body) {
  std::u32string chars = unicode::decode(body);
  if (chars.size() > 120) chars.resize(120);
  return unicode::encode(chars);
}

// One table of seen nonces per identity (signing key) in the process.
std::shared_ptr<SeenNonces> seen_table(const Key32& sign_pk) {
  static std::mutex m;
  static std::map<std::string, std::weak_ptr<SeenNonces>> tables;
  std::lock_guard l(m);
  std::erase_if(tables, [](const auto& e) { return e.second.expired(); });
  auto& weak = tables[key_b64(sign_pk)];
  auto t = weak.lock();
  if (!t) {
    t = std::make_shared<SeenNonces>();
    weak = t;
  }
  return t;
}

}  // namespace

Signal::Signal(std::string base, DeviceKeys keys)
    : base_(std::move(base)),
      agent_(http::Options{.limit = REQUEST_LIMIT, .max_reply_bytes = REPLY_LIMIT_BYTES}),
      keys_(std::move(keys)),
      seen_(seen_table(keys_.sign_pk())) {}

Result<std::shared_ptr<Signal>> Signal::create(std::string_view base, DeviceKeys keys) {
  std::string_view b = unicode::trim(base);
  while (b.ends_with('/')) b.remove_suffix(1);
  // A refused address drops `keys` here, which wipes both secrets.
  if (!allowed_base(b)) return fail(Error::invalid(std::string(BAD_ADDRESS)));
  return std::shared_ptr<Signal>(new Signal(std::string(b), std::move(keys)));
}

Result<std::string> Signal::dump(const OJson& j) {
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return fail(Error::invalid(e.what()));
  }
}

Result<std::string> Signal::call_raw(std::string_view method, std::string_view path,
                                     const std::optional<std::string>& body, bool sign) const {
  std::string_view body_bytes = body ? std::string_view(*body) : std::string_view();
  http::Request request{std::string(method), base_ + std::string(path), {{"content-type", "application/json"}},
                        to_bytes(body_bytes)};
  auto& headers = request.headers;
  if (sign) {
    std::int64_t ts = clock_();
    auto nonce_bytes = sync_proto::rand_bytes<12>();
    if (!nonce_bytes) return fail(Error::remote(RemoteError(nonce_bytes.error())));
    std::string nonce = b64_encode(ByteView(nonce_bytes->data(), nonce_bytes->size()));
    std::string text = sync_proto::canonical_request(method, path, ts, nonce, as_bytes(body_bytes));
    auto sig = keys_.sign(as_bytes(text));
    headers.emplace_back("x-key", key_b64(keys_.sign_pk()));
    headers.emplace_back("x-ts", std::to_string(ts));
    headers.emplace_back("x-nonce", std::move(nonce));
    headers.emplace_back("x-sig", b64_encode(ByteView(sig.data(), sig.size())));
  }
  auto reply = agent_.send(request);
  if (!reply) {
    if (reply.error().kind == http::Failure::Kind::Invalid) return fail(Error::invalid(reply.error().message));
    return fail(Error::network(reply.error().message));
  }
  std::string_view text = as_chars(reply->body);
  if (reply->status < 200 || reply->status > 299) {
    if (auto api = read_reply<ApiError>(text)) return fail(Error::server(reply->status, api->error));
    return fail(Error::server(reply->status, body_excerpt(text)));
  }
  return std::string(text);
}

Result<std::string> Signal::register_device(const Salt& salt) const {
  RegisterReq req{key_b64(keys_.sign_pk()), key_b64(keys_.seal_pk()), b64_encode(ByteView(salt.data(), salt.size()))};
  auto r = call<RegisterResp>("POST", "/v1/rc/register", &req, true);
  if (!r) return fail(r.error());
  return std::move(r->id);
}

Result<void> Signal::send(const Key32& to_sign, const Key32& to_seal, std::string_view kind, const Json& body) const {
  auto sealed = remote_proto::seal_message(keys_, to_sign, to_seal, kind, body, clock_());
  if (!sealed) return fail(Error::remote(sealed.error()));
  SendReq req{key_b64(to_sign), b64_encode(*sealed)};
  auto r = call<AnyReply>("POST", "/v1/rc/send", &req, true);
  if (!r) return fail(r.error());
  return {};
}

Result<std::vector<Message>> Signal::inbox(unsigned wait_secs) const {
  auto r = call<InboxResp, EmptyReq>("GET", "/v1/rc/inbox?wait=" + std::to_string(wait_secs), nullptr, true);
  if (!r) return fail(r.error());
  std::int64_t t = clock_();
  std::vector<Message> kept;
  std::lock_guard lock(seen_->m);
  std::erase_if(seen_->at, [t](const auto& e) { return t - e.second > SEEN_NONCE_SECS; });
  for (const auto& text : r->messages) {
    auto sealed = b64_decode(text);
    if (!sealed) continue;
    auto msg = remote_proto::open_message(keys_, *sealed, t);
    if (!msg) continue;
    if (!seen_->at.emplace(msg->nonce, t).second) continue;
    kept.push_back(std::move(*msg));
  }
  return kept;
}

Result<void> Signal::seen() const {
  SeenReq req{key_b64(keys_.seal_pk())};
  auto r = call<AnyReply>("POST", "/v1/rc/seen", &req, true);
  if (!r) return fail(r.error());
  return {};
}

Result<HostInfo> Signal::lookup(std::string_view typed_id) const {
  auto id = remote_proto::parse_id(typed_id);
  if (!id) return fail(Error::remote(id.error()));
  auto r = call<HostInfo, EmptyReq>("GET", "/v1/rc/hosts/" + *id, nullptr, false);
  if (!r) return fail(r.error());
  if (r->id != *id) return fail(Error::invalid("the meeting point answered for another ID"));
  return std::move(*r);
}

Result<std::vector<HostStatus>> Signal::status(const std::vector<Key32>& keys) const {
  StatusReq req;
  for (std::size_t i = 0; i < keys.size() && i < STATUS_MAX_KEYS; ++i) req.keys.push_back(key_b64(keys[i]));
  auto r = call<StatusResp>("POST", "/v1/rc/status", &req, true);
  if (!r) return fail(r.error());
  return std::move(r->hosts);
}

Result<std::string> Signal::tg_link(std::string_view name) const {
  TgLinkReq req{std::string(name)};
  auto r = call<TgLinkResp>("POST", "/v1/rc/tg/link", &req, true);
  if (!r) return fail(r.error());
  return std::move(r->url);
}

Result<TgStatusResp> Signal::tg_status() const {
  EmptyReq req;
  return call<TgStatusResp>("POST", "/v1/rc/tg/status", &req, true);
}

Result<TgStatusResp> Signal::tg_unlink() const {
  EmptyReq req;
  return call<TgStatusResp>("POST", "/v1/rc/tg/unlink", &req, true);
}

Result<std::string> Signal::tg_ask(std::string_view host, std::string_view controller, std::string_view number) const {
  TgAskReq req{std::string(host), std::string(controller), std::string(number)};
  auto r = call<TgAskResp>("POST", "/v1/rc/tg/ask", &req, true);
  if (!r) return fail(r.error());
  return std::move(r->ask);
}

Result<std::string> Signal::tg_answer(std::string_view ask) const {
  TgAnswerReq req{std::string(ask)};
  auto r = call<TgAnswerResp>("POST", "/v1/rc/tg/answer", &req, true);
  if (!r) return fail(r.error());
  return std::move(r->decision);
}

std::size_t Signal::seen_count() const {
  std::lock_guard lock(seen_->m);
  return seen_->at.size();
}

}  // namespace zd::remote
