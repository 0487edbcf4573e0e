// What the SSH client is told and what it asks: hops, their authentication, keyboard-interactive
// questions for the user, host-key facts, and the two callbacks the tab layer answers them with.
#pragma once
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/secret.h"
#include "rt/runtime.h"

namespace zd::ssh {

// How one hop authenticates. Secrets are zeroed over their whole buffer when released; a copy is a
// separate value, wiped on its own release. The key path is not secret.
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

  // {"type": ..., then the fields in order}; a missing passphrase is written as null.
  OJson to_json() const;
  // Reads an object tagged by "type" anywhere among its keys; unknown keys are ignored.
  static std::expected<AuthMethod, JsonError> from_json(const Json& j);
  // The same from text, refusing a key given twice.
  static std::expected<AuthMethod, JsonError> parse(std::string_view text);

 private:
  // Only the three alternatives: left open, std::expected<AuthMethod> asks whether an AuthMethod can
  // be made from an expected, and clang refuses that constraint as depending on itself.
  template <class V>
    requires std::same_as<V, Password> || std::same_as<V, KeyFile> || std::same_as<V, Agent>
  explicit AuthMethod(V v) : v_(std::move(v)) {}
  std::variant<Password, KeyFile, Agent> v_;
};

// One hop of a connection; the first is reached over TCP, each further one through the hop before.
struct ConnectParams {
  std::string name;  // what the person calls this hop (a saved connection's name); may be empty
  std::string host;
  std::string user;
  AuthMethod auth;
  std::optional<std::chrono::nanoseconds> keepalive;  // none: 30 seconds
  std::uint16_t port = 22;
  bool compress = false;
  bool otp = false;  // code questions may go to the user through the OtpPrompter
};

struct PromptItem {
  std::string text;
  bool echo = false;
  OJson to_json() const;
};

// One round of keyboard-interactive questions that need the user.
struct AuthPrompt {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string name;
  std::string instructions;
  std::vector<PromptItem> prompts;
  OJson to_json() const;
};

struct HostKeyFacts {
  std::string host;
  std::uint16_t port = 0;
  std::string algorithm;    // as OpenSSH writes it: "ssh-ed25519", "ssh-rsa", ...
  std::string fingerprint;  // "SHA256:" + unpadded Base64 of the SHA-256 of the key blob
};

// True accepts the server's key. Called on a runtime task, once per hop; may take as long as it likes.
using HostKeyCheck = std::function<rt::Task<bool>(HostKeyFacts)>;
// One answer per prompt, in order, or none when the user cancelled. An empty function means no
// prompter is available (automatic reconnects).
using OtpPrompter = std::function<rt::Task<std::optional<std::vector<Secret>>>(AuthPrompt)>;

}  // namespace zd::ssh
