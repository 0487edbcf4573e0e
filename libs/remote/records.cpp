#include "remote/records.h"

#include "base/record_reader.h"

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

// The reader's message is the error of a reply record.
template <class R>
ReadResult<R> finish(const json::Fields& f, R value) {
  if (f.error()) return std::unexpected(*f.error());
  return value;
}

}  // namespace

template <>
ReadResult<RegisterResp> read_record(const Json& v) {
  json::Fields f(v);
  RegisterResp r;
  f.text("id", r.id);
  return finish(f, std::move(r));
}

template <>
ReadResult<InboxResp> read_record(const Json& v) {
  json::Fields f(v);
  InboxResp r;
  f.texts("messages", r.messages);
  return finish(f, std::move(r));
}

template <>
ReadResult<HostStatus> read_record(const Json& v) {
  json::Fields f(v);
  HostStatus r;
  f.text("sign_pk", r.sign_pk);
  f.text("id", r.id);
  f.boolean("online", r.online);
  f.i64("last_seen", r.last_seen);
  f.text_or("country", r.country);
  f.boolean("running", r.running, false);
  return finish(f, std::move(r));
}

template <>
ReadResult<StatusResp> read_record(const Json& v) {
  json::Fields f(v);
  StatusResp r;
  f.list("hosts", r.hosts, read_record<HostStatus>);
  return finish(f, std::move(r));
}

template <>
ReadResult<HostInfo> read_record(const Json& v) {
  json::Fields f(v);
  HostInfo r;
  f.text("id", r.id);
  f.text("sign_pk", r.sign_pk);
  f.text("seal_pk", r.seal_pk);
  f.text("salt", r.salt);
  f.boolean("online", r.online);
  f.i64("last_seen", r.last_seen);
  return finish(f, std::move(r));
}

template <>
ReadResult<TgLinkResp> read_record(const Json& v) {
  json::Fields f(v);
  TgLinkResp r;
  f.text("url", r.url);
  return finish(f, std::move(r));
}

template <>
ReadResult<TgStatusResp> read_record(const Json& v) {
  json::Fields f(v);
  TgStatusResp r;
  f.boolean("available", r.available);
  f.boolean("linked", r.linked);
  return finish(f, std::move(r));
}

template <>
ReadResult<TgAskResp> read_record(const Json& v) {
  json::Fields f(v);
  TgAskResp r;
  f.text("ask", r.ask);
  return finish(f, std::move(r));
}

template <>
ReadResult<TgAnswerResp> read_record(const Json& v) {
  json::Fields f(v);
  TgAnswerResp r;
  f.text("decision", r.decision);
  return finish(f, std::move(r));
}

template <>
ReadResult<ApiError> read_record(const Json& v) {
  json::Fields f(v);
  ApiError r;
  f.text("error", r.error);
  return finish(f, std::move(r));
}

template <>
ReadResult<AnyReply> read_record(const Json& v) {
  return AnyReply{v};
}

}  // namespace zd::remote
