// Layouts (arrangements of tabs and panes the user can reopen), the last layout of this device,
// and macros. The back end checks only their outer shape and size; the interface owns the rest.
#pragma once
#include <cstdint>
#include <array>
#include <expected>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "vault/error.h"
#include "vault/record.h"

namespace zd {
namespace vault {
class Vault;
}

// A named command sequence (vault kind "macro"); unknown keys are not kept.
struct MacroRec {
  std::string id;
  std::string name;
  std::string steps;
  std::uint32_t delay_ms = 150;  // pause between steps, for the interface

  static std::expected<MacroRec, std::string> from_json(const Json& v);
  Json to_json() const;
};

namespace workspaces {

inline constexpr std::string_view LAYOUT_KIND = "layout";
inline constexpr std::string_view MACRO_KIND = "macro";
inline constexpr std::string_view LAST_LAYOUT_ENTRY = "last-layout";

// Largest layout, as compact JSON text.
constexpr std::size_t LAYOUT_MAX_BYTES = 65'536;

// The compact JSON text of a value; the error is the JSON library's message.
std::expected<std::string, std::string> compact(const Json& value);
// An object with an array "groups", at most LAYOUT_MAX_BYTES as compact JSON.
std::expected<void, std::string> check_layout(const Json& value);

// Equal ignoring the case of A to Z only.
bool same_ascii_name(std::string_view a, std::string_view b);
// The id of the first layout record named `name` (see same_ascii_name), if any.
std::optional<std::string> layout_named(const std::vector<vault::Record>& records, std::string_view name);

// The layouts as the interface lists them: {"id", "name", "layout"}, ordered by lower-cased name.
vault::VResult<std::vector<Json>> list_layouts(const vault::Vault& v);
// The keys of a macro in the order it is written and listed; others follow.
inline constexpr std::array<std::string_view, 4> MACRO_KEYS = {"id", "name", "steps", "delay_ms"};
// Stored macros with "id" set to their record id, ordered by lower-cased name, keys in MACRO_KEYS order.
vault::VResult<std::vector<OJson>> list_macros(const vault::Vault& v);
// `value`'s members with the keys of `first` first, in that order.
OJson ordered_as(const Json& value, std::span<const std::string_view> first);
// The parsed last layout; none when absent or unreadable.
vault::VResult<Json> last_layout(const vault::Vault& v);

}  // namespace workspaces
}  // namespace zd
