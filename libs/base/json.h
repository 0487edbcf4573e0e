// JSON reading for everything that comes from outside: a repeated key is refused, not silently merged.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zd {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

struct JsonError {
  std::string message;
  const std::string& text() const { return message; }
};

// Copying, comparing and writing a document recurse once per level, so the reader refuses documents
// nested deeper than this (arrays and objects together); nothing this program writes comes close.
constexpr std::size_t JSON_MAX_DEPTH = 128;

// Parses one JSON document; fails on syntax errors, anything but white space after the value (a NUL
// byte included), repeated object keys and nesting beyond JSON_MAX_DEPTH.
std::expected<Json, JsonError> parse_strict(std::string_view text);
std::expected<OJson, JsonError> parse_strict_ordered(std::string_view text);
// The same for texts that may carry passwords: each string is overwritten in the parser's own
// buffer once the document holds it. The caller wipes the document itself with wipe_strings.
std::expected<Json, JsonError> parse_strict_secret(std::string_view text);
// Overwrites every string value of the document with zeros and empties it.
void wipe_strings(Json& doc);
// The compact text of `doc` written into a buffer reserved at its exact size, so that growing it
// leaves no partial copy of what it holds (passwords) in freed memory. The caller wipes the text.
// Throws as dump() does.
std::string dump_exact(const Json& doc);

// Typed readers of one member of an object. They fail (nullopt) when the member is absent or of
// another type; integers must be whole, non-negative where unsigned, and fit the width.
namespace json {
const Json* member(const Json& obj, std::string_view key);
std::optional<std::string> get_string(const Json& obj, std::string_view key);
std::optional<bool> get_bool(const Json& obj, std::string_view key);
std::optional<std::uint64_t> get_u64(const Json& obj, std::string_view key);
std::optional<std::uint32_t> get_u32(const Json& obj, std::string_view key);
std::optional<std::uint16_t> get_u16(const Json& obj, std::string_view key);
std::optional<std::int64_t> get_i64(const Json& obj, std::string_view key);

// Whole non-negative number that fits in `max`; JSON floats like 3.0 are not integers here.
std::optional<std::uint64_t> as_unsigned(const Json& v, std::uint64_t max);
}  // namespace json

}  // namespace zd
