#include "app/record_parts.h"

namespace zd::records {
namespace {

std::unexpected<JsonError> fail(std::string message) { return std::unexpected(JsonError{std::move(message)}); }

std::expected<const std::string*, JsonError> required_text(const Json& j, std::string_view key) {
  const Json* v = json::member(j, key);
  if (!v) return fail("missing field `" + std::string(key) + "`");
  if (!v->is_string()) return fail("invalid type for `" + std::string(key) + "`, expected a string");
  return &v->get_ref<const std::string&>();
}

}  // namespace

AuthMethod AuthMethod::password(std::string_view password) { return AuthMethod(Password{Secret::from(password)}); }

AuthMethod AuthMethod::key_file(std::string path, std::optional<std::string_view> passphrase) {
  KeyFile k{std::move(path), std::nullopt};
  if (passphrase) k.passphrase.emplace(Secret::from(*passphrase));
  return AuthMethod(std::move(k));
}

AuthMethod::AuthMethod(const AuthMethod& o) : v_(Agent{}) { *this = o; }

AuthMethod& AuthMethod::operator=(const AuthMethod& o) {
  if (this == &o) return *this;
  if (auto* p = o.as_password()) {
    v_ = Password{p->password.clone()};
  } else if (auto* k = o.as_key_file()) {
    KeyFile copy{k->path, std::nullopt};
    if (k->passphrase) copy.passphrase.emplace(k->passphrase->clone());
    v_ = std::move(copy);
  } else {
    v_ = Agent{};
  }
  return *this;
}

OJson AuthMethod::to_json() const {
  OJson j = OJson::object();
  if (auto* p = as_password()) {
    j["type"] = "password";
    j["password"] = std::string(p->password.reveal_text());
  } else if (auto* k = as_key_file()) {
    j["type"] = "key_file";
    j["path"] = k->path;
    j["passphrase"] = k->passphrase ? OJson(std::string(k->passphrase->reveal_text())) : OJson(nullptr);
  } else {
    j["type"] = "agent";
  }
  return j;
}

std::expected<AuthMethod, JsonError> AuthMethod::from_json(const Json& j) {
  if (!j.is_object()) return fail("invalid type: expected an object");
  auto tag = required_text(j, "type");
  if (!tag) return std::unexpected(tag.error());
  const std::string& t = **tag;
  if (t == "password") {
    auto pw = required_text(j, "password");
    if (!pw) return std::unexpected(pw.error());
    return AuthMethod(Password{Secret::from(**pw)});
  }
  if (t == "key_file") {
    auto path = required_text(j, "path");
    if (!path) return std::unexpected(path.error());
    KeyFile k{**path, std::nullopt};
    if (const Json* pp = json::member(j, "passphrase"); pp && !pp->is_null()) {
      if (!pp->is_string()) return fail("invalid type for `passphrase`, expected a string or null");
      k.passphrase.emplace(Secret::from(pp->get_ref<const std::string&>()));
    }
    return AuthMethod(std::move(k));
  }
  if (t == "agent") return agent();
  return fail("unknown variant `" + t + "`, expected one of `password`, `key_file`, `agent`");
}

}  // namespace zd::records
