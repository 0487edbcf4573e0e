#include "remote-proto/bodies.h"

namespace zd::remote_proto {
namespace {

std::string text_of(const Secret& s) { return std::string(s.reveal_text()); }

// A member that may be left out: absent gives the fallback, any other type refuses the record.
template <class T>
std::optional<T> optional_member(const Json& obj, std::string_view key, T fallback,
                                 std::optional<T> (*get)(const Json&, std::string_view)) {
  if (!json::member(obj, key)) return fallback;
  return get(obj, key);
}

// Reads a string member straight into wiped storage, leaving no copy of its own behind.
std::optional<Secret> secret_member(const Json& obj, std::string_view key, bool required) {
  const Json* v = json::member(obj, key);
  if (!v) return required ? std::nullopt : std::optional<Secret>(Secret());
  if (!v->is_string()) return std::nullopt;
  return Secret::from(v->get_ref<const std::string&>());
}

}  // namespace

Json to_json(const Offer& o) {
  Json j = {{"session", o.session}, {"name", o.name}, {"sdp", o.sdp}};
  if (o.unattended)
    j["unattended"] = {{"password", text_of(o.unattended->password)}, {"totp", text_of(o.unattended->totp)}};
  return j;
}

Json to_json(const Answer& a) {
  return {{"session", a.session}, {"sdp", a.sdp}, {"trusted_until", a.trusted_until}};
}

Json to_json(const Refusal& r) { return {{"session", r.session}, {"reason", r.reason}, {"code", r.code}}; }

std::optional<Offer> read_offer(const Json& body) {
  auto session = json::get_string(body, "session");
  auto name = json::get_string(body, "name");
  auto sdp = json::get_string(body, "sdp");
  if (!session || !name || !sdp) return std::nullopt;
  Offer o{std::move(*session), std::move(*name), std::move(*sdp), std::nullopt};
  const Json* u = json::member(body, "unattended");
  if (u && !u->is_null()) {
    if (!u->is_object()) return std::nullopt;
    auto password = secret_member(*u, "password", true);
    auto totp = secret_member(*u, "totp", false);
    if (!password || !totp) return std::nullopt;
    o.unattended = UnattendedAuth{std::move(*password), std::move(*totp)};
  }
  return o;
}

std::optional<Answer> read_answer(const Json& body) {
  auto session = json::get_string(body, "session");
  auto sdp = json::get_string(body, "sdp");
  auto trusted = optional_member<std::int64_t>(body, "trusted_until", 0, json::get_i64);
  if (!session || !sdp || !trusted) return std::nullopt;
  return Answer{std::move(*session), std::move(*sdp), *trusted};
}

std::optional<Refusal> read_refusal(const Json& body) {
  auto session = json::get_string(body, "session");
  auto reason = json::get_string(body, "reason");
  auto code = optional_member<std::string>(body, "code", "", json::get_string);
  if (!session || !reason || !code) return std::nullopt;
  return Refusal{std::move(*session), std::move(*reason), std::move(*code)};
}

std::vector<IceServer> default_ice_servers() { return {IceServer{{std::string(DEFAULT_STUN_URL)}, {}, {}}}; }

OJson ice_servers_json(const std::vector<IceServer>& servers) {
  OJson list = OJson::array();
  for (const IceServer& s : servers) {
    OJson e = OJson::object();
    e["urls"] = s.urls;
    if (s.username) e["username"] = *s.username;
    if (s.credential) e["credential"] = *s.credential;
    list.push_back(std::move(e));
  }
  return list;
}

std::optional<std::vector<IceServer>> read_ice_servers(const Json& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<IceServer> out;
  for (const Json& e : list) {
    const Json* urls = json::member(e, "urls");
    if (!urls || !urls->is_array()) return std::nullopt;
    IceServer s;
    for (const Json& u : *urls) {
      if (!u.is_string()) return std::nullopt;
      s.urls.push_back(u.get<std::string>());
    }
    for (auto [key, slot] : {std::pair{"username", &s.username}, std::pair{"credential", &s.credential}}) {
      if (!json::member(e, key)) continue;
      auto v = json::get_string(e, key);
      if (!v) return std::nullopt;
      *slot = std::move(*v);
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace zd::remote_proto
