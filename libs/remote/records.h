// The meeting point's request and reply records. Requests are written compactly with their keys in
// a fixed order; replies are read strictly: every required key present with its JSON type, unknown
// keys ignored, a repeated key refused (by the reader underneath).
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/json.h"

namespace zd::remote {

struct RegisterReq {
  std::string sign_pk, seal_pk, salt;
};
struct SendReq {
  std::string to, body;
};
struct SeenReq {
  std::string seal_pk;
};
struct StatusReq {
  std::vector<std::string> keys;
};
struct TgLinkReq {
  std::string name;
};
struct TgAskReq {
  std::string host, controller, number;
};
struct TgAnswerReq {
  std::string ask;
};
// The body of tg/status and tg/unlink: "{}".
struct EmptyReq {};

OJson to_json(const RegisterReq& r);
OJson to_json(const SendReq& r);
OJson to_json(const SeenReq& r);
OJson to_json(const StatusReq& r);
OJson to_json(const TgLinkReq& r);
OJson to_json(const TgAskReq& r);
OJson to_json(const TgAnswerReq& r);
OJson to_json(const EmptyReq& r);

struct RegisterResp {
  std::string id;
};
struct InboxResp {
  std::vector<std::string> messages;
};
struct HostStatus {
  std::string sign_pk;
  std::string id;
  bool online = false;
  std::int64_t last_seen = 0;
  std::string country;  // "" when absent
  bool running = false;  // false when absent
};
struct StatusResp {
  std::vector<HostStatus> hosts;
};
struct HostInfo {
  std::string id, sign_pk, seal_pk, salt;
  bool online = false;
  std::int64_t last_seen = 0;
};
struct TgLinkResp {
  std::string url;
};
struct TgStatusResp {
  bool available = false;
  bool linked = false;
};
struct TgAskResp {
  std::string ask;
};
struct TgAnswerResp {
  std::string decision;
};
struct ApiError {
  std::string error;
};
// The replies of send and seen: any JSON value.
struct AnyReply {
  Json value;
};

// Reading a reply record; the error is the reader's message ("missing field `id`", ...).
template <class T>
using ReadResult = std::expected<T, std::string>;

// Defined for each reply record above.
template <class T>
ReadResult<T> read_record(const Json& v);

template <> ReadResult<AnyReply> read_record(const Json& v);

// The whole reply text: strict JSON first, then the record.
template <class T>
ReadResult<T> read_reply(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc) return std::unexpected(doc.error().message);
  return read_record<T>(*doc);
}

}  // namespace zd::remote
