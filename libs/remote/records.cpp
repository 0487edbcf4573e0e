#include "remote/records.h"

#include "base/record_reader.h"

namespace zd::remote {

using json::optional;
using json::required;

// Each record's keys in wire order; how a key is read or written follows from its member's type.
constexpr auto describe(RegisterReq*) {
  using R = RegisterReq;
  return std::tuple{required("sign_pk", &R::sign_pk), required("seal_pk", &R::seal_pk),
                    required("salt", &R::salt)};
}
constexpr auto describe(SendReq*) {
  return std::tuple{required("to", &SendReq::to), required("body", &SendReq::body)};
}
constexpr auto describe(SeenReq*) { return std::tuple{required("seal_pk", &SeenReq::seal_pk)}; }
constexpr auto describe(StatusReq*) { return std::tuple{required("keys", &StatusReq::keys)}; }
constexpr auto describe(TgLinkReq*) { return std::tuple{required("name", &TgLinkReq::name)}; }
constexpr auto describe(TgAskReq*) {
  using R = TgAskReq;
  return std::tuple{required("host", &R::host), required("controller", &R::controller),
                    required("number", &R::number)};
}
constexpr auto describe(TgAnswerReq*) { return std::tuple{required("ask", &TgAnswerReq::ask)}; }
constexpr auto describe(EmptyReq*) { return std::tuple{}; }

constexpr auto describe(RegisterResp*) { return std::tuple{required("id", &RegisterResp::id)}; }
constexpr auto describe(InboxResp*) { return std::tuple{required("messages", &InboxResp::messages)}; }
constexpr auto describe(HostStatus*) {
  using R = HostStatus;
  return std::tuple{required("sign_pk", &R::sign_pk), required("id", &R::id),
                    required("online", &R::online),   required("last_seen", &R::last_seen),
                    optional("country", &R::country), optional("running", &R::running)};
}
constexpr auto describe(StatusResp*) { return std::tuple{required("hosts", &StatusResp::hosts)}; }
constexpr auto describe(HostInfo*) {
  using R = HostInfo;
  return std::tuple{required("id", &R::id),           required("sign_pk", &R::sign_pk),
                    required("seal_pk", &R::seal_pk), required("salt", &R::salt),
                    required("online", &R::online),   required("last_seen", &R::last_seen)};
}
constexpr auto describe(TgLinkResp*) { return std::tuple{required("url", &TgLinkResp::url)}; }
constexpr auto describe(TgStatusResp*) {
  return std::tuple{required("available", &TgStatusResp::available),
                    required("linked", &TgStatusResp::linked)};
}
constexpr auto describe(TgAskResp*) { return std::tuple{required("ask", &TgAskResp::ask)}; }
constexpr auto describe(TgAnswerResp*) { return std::tuple{required("decision", &TgAnswerResp::decision)}; }
constexpr auto describe(ApiError*) { return std::tuple{required("error", &ApiError::error)}; }

OJson to_json(const RegisterReq& r) { return json::write_described(r); }
OJson to_json(const SendReq& r) { return json::write_described(r); }
OJson to_json(const SeenReq& r) { return json::write_described(r); }
OJson to_json(const StatusReq& r) { return json::write_described(r); }
OJson to_json(const TgLinkReq& r) { return json::write_described(r); }
OJson to_json(const TgAskReq& r) { return json::write_described(r); }
OJson to_json(const TgAnswerReq& r) { return json::write_described(r); }
OJson to_json(const EmptyReq& r) { return json::write_described(r); }

// The reader's message is the error of a reply record.
template <class T>
ReadResult<T> read_record(const Json& v) {
  auto r = json::read_described<T>(v);
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

template ReadResult<RegisterResp> read_record(const Json& v);
template ReadResult<InboxResp> read_record(const Json& v);
template ReadResult<HostStatus> read_record(const Json& v);
template ReadResult<StatusResp> read_record(const Json& v);
template ReadResult<HostInfo> read_record(const Json& v);
template ReadResult<TgLinkResp> read_record(const Json& v);
template ReadResult<TgStatusResp> read_record(const Json& v);
template ReadResult<TgAskResp> read_record(const Json& v);
template ReadResult<TgAnswerResp> read_record(const Json& v);
template ReadResult<ApiError> read_record(const Json& v);

template <>
ReadResult<AnyReply> read_record(const Json& v) {
  return AnyReply{v};
}

}  // namespace zd::remote
