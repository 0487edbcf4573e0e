// The two field types that saved connections and groups share with the connection layer: how a
// hop authenticates and the line settings of a serial port. The authentication is kept here until
// the SSH library provides it; the record code names only records::AuthMethod and
// records::SerialSettings, so the switch is an alias.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/secret.h"
#include "term/serial_settings.h"

namespace zd::records {

// A tagged union of password, key file (with optional passphrase) or agent; secrets live in
// Secret buffers, wiped when released.
class AuthMethod {
 public:
  struct Password {
    Secret password;
  };
  struct KeyFile {
    std::string path;
    std::optional<Secret> passphrase;
  };
  struct Agent {};

  static AuthMethod password(std::string_view password);
  static AuthMethod key_file(std::string path, std::optional<std::string_view> passphrase = std::nullopt);
  static AuthMethod agent() { return AuthMethod(Agent{}); }

  AuthMethod() : v_(Agent{}) {}
  AuthMethod(const AuthMethod& o);
  AuthMethod& operator=(const AuthMethod& o);
  AuthMethod(AuthMethod&&) noexcept = default;
  AuthMethod& operator=(AuthMethod&&) noexcept = default;

  const Password* as_password() const { return std::get_if<Password>(&v_); }
  const KeyFile* as_key_file() const { return std::get_if<KeyFile>(&v_); }
  bool is_agent() const { return std::holds_alternative<Agent>(v_); }

  OJson to_json() const;
  // An object tagged by "type" anywhere among its keys; unknown keys are ignored.
  static std::expected<AuthMethod, JsonError> from_json(const Json& j);

 private:
  template <class V>
  explicit AuthMethod(V v) : v_(std::move(v)) {}
  std::variant<Password, KeyFile, Agent> v_;
};

// Line settings of a saved serial connection.
using SerialSettings = term::SerialSettings;

}  // namespace zd::records
