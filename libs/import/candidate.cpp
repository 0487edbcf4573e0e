#include "import/candidate.h"

#include <limits>

namespace zd::import {
namespace {

std::optional<std::string> read_texts(const Json& obj, const char* key, std::vector<std::string>& out) {
  const Json* v = json::member(obj, key);
  if (!v) return std::string("missing field `") + key + "`";
  if (!v->is_array()) return std::string("invalid type for `") + key + "`: expected a list of strings";
  for (const auto& e : *v) {
    if (!e.is_string()) return std::string("invalid type for `") + key + "`: expected a list of strings";
    out.push_back(e.get<std::string>());
  }
  return std::nullopt;
}

std::optional<std::string> read_text(const Json& obj, const char* key, std::string& out) {
  const Json* v = json::member(obj, key);
  if (!v) return std::string("missing field `") + key + "`";
  if (!v->is_string()) return std::string("invalid type for `") + key + "`: expected a string";
  out = v->get<std::string>();
  return std::nullopt;
}

}  // namespace

OJson Candidate::to_json() const {
  OJson j;
  j["name"] = name;
  j["host"] = host;
  j["port"] = port;
  j["user"] = user;
  j["folder"] = folder;
  j["identity_file"] = identity_file ? OJson(*identity_file) : OJson(nullptr);
  j["proxy_jump"] = proxy_jump;
  j["jump_targets"] = jump_targets;
  j["warnings"] = warnings;
  return j;
}

std::expected<Candidate, std::string> Candidate::from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(std::string("invalid type: expected a host object"));
  Candidate c;
  for (auto [key, out] :
       {std::pair{"name", &c.name}, {"host", &c.host}, {"user", &c.user}, {"folder", &c.folder}})
    if (auto err = read_text(v, key, *out)) return std::unexpected(*err);
  const Json* port = json::member(v, "port");
  if (!port) return std::unexpected(std::string("missing field `port`"));
  auto p = json::as_unsigned(*port, std::numeric_limits<std::uint16_t>::max());
  if (!p)
    return std::unexpected(std::string("invalid value for `port`: expected an integer from 0 to 65535"));
  c.port = static_cast<std::uint16_t>(*p);
  if (const Json* id = json::member(v, "identity_file"); id && !id->is_null()) {
    if (!id->is_string())
      return std::unexpected(std::string("invalid type for `identity_file`: expected a string"));
    c.identity_file = id->get<std::string>();
  }
  if (auto err = read_texts(v, "proxy_jump", c.proxy_jump)) return std::unexpected(*err);
  if (auto err = read_texts(v, "warnings", c.warnings)) return std::unexpected(*err);
  if (json::member(v, "jump_targets"))
    if (auto err = read_texts(v, "jump_targets", c.jump_targets)) return std::unexpected(*err);
  return c;
}

}  // namespace zd::import
