// Asking the person at the computer to prove they are its owner (the desktop's polkit agent).
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zd::platform {

class OwnerAuth {
 public:
  virtual ~OwnerAuth() = default;
  // Whether the question can be asked at all on this desktop.
  virtual bool available() = 0;
  // Blocks until the person answered or dismissed the question; the reason goes with a failure.
  enum class Outcome { Granted, Cancelled, Failed };
  struct Answer {
    Outcome outcome;
    std::string reason;  // when Failed
  };
  virtual Answer authenticate(std::string_view reason) = 0;
};

// The polkit check of the running session (pkcheck with user interaction) for `action`.
std::shared_ptr<OwnerAuth> polkit_owner_auth(std::string action = "org.freedesktop.policykit.exec");

}  // namespace zd::platform
