#include "remote/signal.h"

#include "base/base64.h"
#include "base/unicode.h"
#include "remote/address.h"
#include "remote/inbox_reader.h"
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

Result<void> Signal::sign_into(std::vector<std::pair<std::string, std::string>>& headers,
                               std::string_view method, std::string_view path, std::string_view body) const {
  std::int64_t ts = clock_();
  auto nonce_bytes = sync_proto::rand_bytes<12>();
  if (!nonce_bytes) return fail(Error::remote(RemoteError(nonce_bytes.error())));
  std::string nonce = b64_encode(ByteView(nonce_bytes->data(), nonce_bytes->size()));
  std::string text = sync_proto::canonical_request(method, path, ts, nonce, as_bytes(body));
  auto sig = keys_.sign(as_bytes(text));
  headers.emplace_back("x-key", key_b64(keys_.sign_pk()));
  headers.emplace_back("x-ts", std::to_string(ts));
  headers.emplace_back("x-nonce", std::move(nonce));
  headers.emplace_back("x-sig", b64_encode(ByteView(sig.data(), sig.size())));
  return {};
}

Error Signal::transport_error(const http::Failure& f) {
  if (f.kind == http::Failure::Kind::Invalid) return Error::invalid(f.message);
  return Error::network(f.message);
}

Error Signal::server_error(const http::Reply& reply) {
  std::string_view text = as_chars(reply.body);
  if (auto api = read_reply<ApiError>(text)) return Error::server(reply.status, api->error);
  return Error::server(reply.status, body_excerpt(text));
}

Result<std::string> Signal::call_raw(std::string_view method, std::string_view path,
                                     const std::optional<std::string>& body, bool sign) const {
  std::string_view body_bytes = body ? std::string_view(*body) : std::string_view();
  http::Request request{std::string(method),
                        base_ + std::string(path),
                        {{"content-type", "application/json"}},
                        to_bytes(body_bytes)};
  if (sign) {
    if (auto signed_ = sign_into(request.headers, method, path, body_bytes); !signed_)
      return fail(signed_.error());
  }
  auto reply = agent_.send(request);
  if (!reply) return fail(transport_error(reply.error()));
  if (reply->status < 200 || reply->status > 299) return fail(server_error(*reply));
  return std::string(as_chars(reply->body));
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
  std::vector<Message> kept;
  auto r = inbox_each(wait_secs, [&kept](Message& m) {
    if (kept.size() >= INBOX_KEEP_MESSAGES) return false;
    kept.push_back(std::move(m));
    return true;
  });
  if (!r) return fail(r.error());
  return kept;
}

Result<void> Signal::inbox_each(unsigned wait_secs, const Keep& keep) const {
  const std::string path = "/v1/rc/inbox?wait=" + std::to_string(wait_secs);
  http::Request request{"GET", base_ + path, {{"content-type", "application/json"}}, {}};
  if (auto signed_ = sign_into(request.headers, "GET", path, {}); !signed_) return fail(signed_.error());
  std::int64_t t = clock_();
  {
    std::lock_guard lock(seen_->m);
    std::erase_if(seen_->at, [t](const auto& e) { return t - e.second > SEEN_NONCE_SECS; });
  }
  std::size_t taken = 0;
  InboxReader reader([&](std::string text) {
    auto sealed = b64_decode(text);
    if (!sealed) return;
    auto msg = remote_proto::open_message(keys_, *sealed, t);
    if (!msg) return;
    {
      std::lock_guard lock(seen_->m);
      if (seen_->at.contains(msg->nonce)) return;
    }
    std::string nonce = msg->nonce;
    if (!keep(*msg)) return;
    std::lock_guard lock(seen_->m);
    seen_->at.emplace(std::move(nonce), t);
    ++taken;
  });
  auto reply = agent_.stream(request, [&reader](std::string_view piece) { return reader.feed(piece); });
  if (reply && reply->status >= 200 && reply->status <= 299) {
    auto problem = reader.finish();
    if (!problem || taken > 0) return {};
    return fail(Error::invalid("unexpected reply from the meeting point: " + *problem));
  }
  if (taken > 0) return {};
  if (!reply) {
    if (auto problem = reader.problem())
      return fail(Error::invalid("unexpected reply from the meeting point: " + *problem));
    return fail(transport_error(reply.error()));
  }
  return fail(server_error(*reply));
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
