// The two field types that saved connections and groups share with the connection layer: how a
// hop authenticates and the line settings of a serial port. Kept here, under records::, until the
// SSH and terminal libraries provide them; the record code names only records::AuthMethod and
// records::SerialSettings so that the switch is an alias.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/secret.h"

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

struct SerialSettings {
  std::uint32_t baud = 115'200;
  std::uint8_t data_bits = 8;
  std::string parity = "none";
  std::uint8_t stop_bits = 1;
  std::string flow = "none";

  // Unknown keys are ignored; `baud` is required, the rest default. Values are not checked.
  static std::expected<SerialSettings, std::string> from_json(const Json& v);
  OJson to_json() const;
  bool operator==(const SerialSettings&) const = default;
};

}  // namespace zd::records
