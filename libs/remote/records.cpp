#include "remote/records.h"

#include <limits>

namespace zd::remote {

OJson to_json(const RegisterReq& r) {
  OJson j = OJson::object();
  j["sign_pk"] = r.sign_pk;
  j["seal_pk"] = r.seal_pk;
  j["salt"] = r.salt;
  return j;
}
OJson to_json(const SendReq& r) {
  OJson j = OJson::object();
  j["to"] = r.to;
  j["body"] = r.body;
  return j;
}
OJson to_json(const SeenReq& r) {
  OJson j = OJson::object();
  j["seal_pk"] = r.seal_pk;
  return j;
}
OJson to_json(const StatusReq& r) {
  OJson j = OJson::object();
  j["keys"] = r.keys;
  return j;
}
OJson to_json(const TgLinkReq& r) {
  OJson j = OJson::object();
  j["name"] = r.name;
  return j;
}
OJson to_json(const TgAskReq& r) {
  OJson j = OJson::object();
  j["host"] = r.host;
  j["controller"] = r.controller;
  j["number"] = r.number;
  return j;
}
OJson to_json(const TgAnswerReq& r) {
  OJson j = OJson::object();
  j["ask"] = r.ask;
  return j;
}
OJson to_json(const EmptyReq&) { return OJson::object(); }

namespace {

using Err = std::unexpected<std::string>;

Err missing(std::string_view key) { return Err("missing field `" + std::string(key) + "`"); }
Err wrong(std::string_view key, std::string_view expected) {
  return Err("invalid type for `" + std::string(key) + "`: expected " + std::string(expected));
}

// The member, or null when absent; a non-object reply fails before any member is asked for.
const Json* find(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

ReadResult<std::string> text(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return missing(key);
  if (!v->is_string()) return wrong(key, "a string");
  return v->get<std::string>();
}
ReadResult<std::string> text_or(const Json& obj, std::string_view key, std::string dflt) {
  if (!find(obj, key)) return dflt;
  return text(obj, key);
}
ReadResult<bool> flag(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return missing(key);
  if (!v->is_boolean()) return wrong(key, "a boolean");
  return v->get<bool>();
}
ReadResult<bool> flag_or(const Json& obj, std::string_view key, bool dflt) {
  if (!find(obj, key)) return dflt;
  return flag(obj, key);
}
ReadResult<std::int64_t> int64(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return missing(key);
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return wrong(key, "a signed 64-bit integer");
    return static_cast<std::int64_t>(u);
  }
  if (!v->is_number_integer()) return wrong(key, "an integer");
  return v->get<std::int64_t>();
}
ReadResult<std::vector<std::string>> texts(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return missing(key);
  if (!v->is_array()) return wrong(key, "an array");
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) return wrong(key, "an array of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::expected<void, std::string> object(const Json& v) {
  if (!v.is_object()) return Err("invalid type: expected an object");
  return {};
}

#define ZD_TAKE(var, expr)           \
  auto var##_r = (expr);             \
  if (!var##_r) return Err(var##_r.error()); \
  auto var = std::move(*var##_r)

}  // namespace

template <>
ReadResult<RegisterResp> read_record(const Json& v) {
  if (auto o = object(v); !o) return Err(o.error());
  ZD_TAKE(id, text(v, "id"));
  return RegisterResp{std::move(id)};
}

template <>
ReadResult<InboxResp> read_record(const Json& v) {
  if (auto o = object(v); !o) return Err(o.error());
  ZD_TAKE(messages, texts(v, "messages"));
  return InboxResp{std::move(messages)};
}

template <>
ReadResult<HostStatus> read_record(const Json& v) {
  if (auto o = object(v); !o) return Err(o.error());
  ZD_TAKE(sign_pk, text(v, "sign_pk"));
  ZD_TAKE(id, text(v, "id"));
  ZD_TAKE(online, flag(v, "online"));
  ZD_TAKE(last_seen, int64(v, "last_seen"));
  ZD_TAKE(country, text_or(v, "country", ""));
  ZD_TAKE(running, flag_or(v, "running", false));
  return HostStatus{std::move(sign_pk), std::move(id), online, last_seen, std::move(country), running};
}

template <>
ReadResult<StatusResp> read_record(const Json& v) {
  if (auto o = object(v); !o) return Err(o.error());
  const Json* hosts = find(v, "hosts");
  if (!hosts) return missing("hosts");
  if (!hosts->is_array()) return wrong("hosts", "an array");
  StatusResp out;
  for (const auto& h : *hosts) {
    ZD_TAKE(one, read_record<HostStatus>(h));
    out.hosts.push_back(std::move(one));
  }
  return out;
}

template <>
ReadResult<HostInfo> read_record(const Json& v) {
  if (auto o = object(v); !o) return Err(o.error());
  ZD_TAKE(id, text(v, "id"));
  ZD_TAKE(sign_pk, text(v, "sign_pk"));
  ZD_TAKE(seal_pk, text(v, "seal_pk"));
  ZD_TAKE(salt, text(v, "salt"));
  ZD_TAKE(online, flag(v, "online"));
  ZD_TAKE(last_seen, int64(v, "last_seen"));
  return HostInfo{std::move(id), std::move(sign_pk), std::move(seal_pk), std::move(salt), online, last_seen};
}

template <>
ReadResult<TgLinkResp> read_record(const Json& v) {
  if (auto o = object(v); !o) return Err(o.error());
  ZD_TAKE(url, text(v, "url"));
  return TgLinkResp{std::move(url)};
}

template <>
ReadResult<TgStatusResp> read_record(const Json& v) {
  if (auto o = object(v); !o) return Err(o.error());
  ZD_TAKE(available, flag(v, "available"));
  ZD_TAKE(linked, flag(v, "linked"));
  return TgStatusResp{available, linked};
}

template <>
ReadResult<TgAskResp> read_record(const Json& v) {
  if (auto o = object(v); !o) return Err(o.error());
  ZD_TAKE(ask, text(v, "ask"));
  return TgAskResp{std::move(ask)};
}

template <>
ReadResult<TgAnswerResp> read_record(const Json& v) {
  if (auto o = object(v); !o) return Err(o.error());
  ZD_TAKE(decision, text(v, "decision"));
  return TgAnswerResp{std::move(decision)};
}

template <>
ReadResult<ApiError> read_record(const Json& v) {
  if (auto o = object(v); !o) return Err(o.error());
  ZD_TAKE(error, text(v, "error"));
  return ApiError{std::move(error)};
}

template <>
ReadResult<AnyReply> read_record(const Json& v) {
  return AnyReply{v};
}

}  // namespace zd::remote
