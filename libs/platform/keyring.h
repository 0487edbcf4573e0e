// The desktop keyring (Secret Service): generic secrets found by their service and account.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.h"

namespace zd::platform::keyring {

// Replaces any item of this service and account; fails with the keyring's message.
std::expected<void, std::string> store(std::string_view service, std::string_view account, std::string_view label,
                                       ByteView data);
// None when no such item exists; a failure carries the keyring's message.
std::expected<std::optional<Secret>, std::string> load(std::string_view service, std::string_view account);
// Removes every item of this service and account; an absent item is no failure.
std::expected<void, std::string> remove(std::string_view service, std::string_view account);
// Whether a Secret Service answers on this session's bus (a look-up that finds nothing): the one
// question every user of the keyring asks before it offers anything that needs one.
bool reachable();

}  // namespace zd::platform::keyring
