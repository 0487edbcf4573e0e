// Synced preferences: records of kind "settings", each {"updated": n > 0, "prefs": {...}, ...}. When
// devices wrote several, the greatest "updated" is current (smallest id between equals), and the
// next write leaves only one.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "vault/error.h"

namespace zd {
namespace vault {
class Vault;
}

namespace settings {

inline constexpr std::string_view SETTINGS_KIND = "settings";
// Largest preferences record, as compact JSON text.
constexpr std::size_t SETTINGS_MAX_BYTES = 16'384;

// "updated" when it is a whole non-negative number, else 0.
std::uint64_t updated_of(const Json& value);
// The (id, value) of the current record, or none.
vault::VResult<std::optional<std::pair<std::string, Json>>> current(const vault::Vault& v);
// The shape and size checks of a preferences value, before any vault access.
std::expected<void, std::string> check(const Json& value);
// Writes `value` unless the current record is newer or equal; then deletes every other record.
// True when it wrote.
vault::VResult<bool> put(vault::Vault& v, const Json& value);

}  // namespace settings
}  // namespace zd
