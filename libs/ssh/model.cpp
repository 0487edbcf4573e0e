#include "ssh/model.h"

namespace zd::ssh {
namespace {

constexpr std::string_view TAG_PASSWORD = "password";
constexpr std::string_view TAG_KEY_FILE = "key_file";
constexpr std::string_view TAG_AGENT = "agent";

std::unexpected<JsonError> fail(std::string message) {
  return std::unexpected(JsonError{std::move(message)});
}

// A required text member, borrowed from the document so that no extra copy of a secret is made.
std::expected<const std::string*, JsonError> required_text(const Json& j, std::string_view key) {
  const Json* v = json::member(j, key);
  if (!v) return fail("missing field `" + std::string(key) + "`");
  if (!v->is_string()) return fail("invalid type for `" + std::string(key) + "`, expected a string");
  return &v->get_ref<const std::string&>();
}

}  // namespace

AuthMethod AuthMethod::password(std::string_view password) {
  return AuthMethod(Password{Secret::from(password)});
}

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
    j["type"] = TAG_PASSWORD;
    j["password"] = std::string(p->password.reveal_text());
  } else if (auto* k = as_key_file()) {
    j["type"] = TAG_KEY_FILE;
    j["path"] = k->path;
    j["passphrase"] = k->passphrase ? OJson(std::string(k->passphrase->reveal_text())) : OJson(nullptr);
  } else {
    j["type"] = TAG_AGENT;
  }
  return j;
}

std::expected<AuthMethod, JsonError> AuthMethod::from_json(const Json& j) {
  if (!j.is_object()) return fail("invalid type: expected an object");
  auto tag = required_text(j, "type");
  if (!tag) return std::unexpected(tag.error());
  const std::string& t = **tag;
  if (t == TAG_PASSWORD) {
    auto pw = required_text(j, "password");
    if (!pw) return std::unexpected(pw.error());
    return AuthMethod(Password{Secret::from(**pw)});
  }
  if (t == TAG_KEY_FILE) {
    auto path = required_text(j, "path");
    if (!path) return std::unexpected(path.error());
    KeyFile k{**path, std::nullopt};
    if (const Json* pp = json::member(j, "passphrase"); pp && !pp->is_null()) {
      if (!pp->is_string()) return fail("invalid type for `passphrase`, expected a string or null");
      k.passphrase.emplace(Secret::from(pp->get_ref<const std::string&>()));
    }
    return AuthMethod(std::move(k));
  }
  if (t == TAG_AGENT) return agent();
  return fail("unknown variant `" + t + "`, expected one of `password`, `key_file`, `agent`");
}

std::expected<AuthMethod, JsonError> AuthMethod::parse(std::string_view text) {
  auto j = parse_strict(text);
  if (!j) return std::unexpected(j.error());
  auto m = from_json(*j);
  // The document held the secret in clear; wipe what we can reach before it is freed.
  if (j->is_object())
    for (auto key : {"password", "passphrase"})
      if (auto it = j->find(key); it != j->end() && it->is_string()) wipe(it->get_ref<std::string&>());
  return m;
}

OJson PromptItem::to_json() const {
  OJson j = OJson::object();
  j["text"] = text;
  j["echo"] = echo;
  return j;
}

OJson AuthPrompt::to_json() const {
  OJson j = OJson::object();
  j["host"] = host;
  j["port"] = port;
  j["user"] = user;
  j["name"] = name;
  j["instructions"] = instructions;
  OJson items = OJson::array();
  for (const auto& p : prompts) items.push_back(p.to_json());
  j["prompts"] = std::move(items);
  return j;
}

}  // namespace zd::ssh
