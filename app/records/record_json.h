// Reading and writing saved items as JSON: typed fields with the reader's usual messages, the keys
// an item does not know (kept and written back unchanged), and the name order of saved-item lists.
#pragma once
#include <cstdint>
#include <expected>
#include <array>
#include <functional>
#include <span>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/records/record_parts.h"
#include "base/json.h"

namespace zd::records {

// Keys a record does not know, with their values as read.
using Extra = std::map<std::string, Json>;

enum class Need { Optional, Required };

// Reads the members of one object. An absent optional key leaves the target as it is; an absent
// required key or a present value of the wrong type (null included) records the first failure.
class FieldReader {
 public:
  explicit FieldReader(const Json& obj) : obj_(obj) {}

  FieldReader& text(std::string_view key, std::string& out, Need need = Need::Optional);
  FieldReader& boolean(std::string_view key, bool& out);
  FieldReader& u16(std::string_view key, std::uint16_t& out);
  FieldReader& u32(std::string_view key, std::uint32_t& out);
  FieldReader& u64(std::string_view key, std::uint64_t& out);
  FieldReader& texts(std::string_view key, std::vector<std::string>& out);
  // A present member handed to `read`, which answers its own failure text.
  FieldReader& custom(std::string_view key, const std::function<std::optional<std::string>(const Json&)>& read);

  const std::optional<std::string>& error() const { return error_; }
  // The members no reader asked for.
  Extra unknown() const;

 private:
  const Json* take(std::string_view key, Need need);
  void fail(std::string text);
  template <class T>
  FieldReader& unsigned_number(std::string_view key, T& out, std::string_view type);

  const Json& obj_;
  std::set<std::string, std::less<>> seen_;
  std::optional<std::string> error_;
};

void put_extra(Json& obj, const Extra& extra);

// The members of a nested object that its reader does not know, kept as a record keeps its own.
Extra unknown_members(const Json& obj, std::span<const std::string_view> known);
// What the readers of "auth" and "serial" know ("has_secret" is the interface's, never stored).
inline constexpr std::array<std::string_view, 5> AUTH_KEYS = {"type", "password", "path", "passphrase", "has_secret"};
inline constexpr std::array<std::string_view, 5> SERIAL_KEYS = {"baud", "data_bits", "parity", "stop_bits", "flow"};

// The JSON form of an authentication, as records store it: the connection layer's own form
// ("type" and its fields) with the keys it does not know put back.
Json auth_json(const AuthMethod& auth, const Extra& extra = {});
Json serial_json(const SerialSettings& serial, const Extra& extra = {});
bool same_auth(const AuthMethod& a, const AuthMethod& b);
bool same_auth(const AuthMethod& a, const Extra& a_extra, const AuthMethod& b, const Extra& b_extra);
// Reads "auth" as records do; the error is the reader's message.
std::expected<AuthMethod, std::string> read_auth(const Json& v);
// The interface's copy: no "password" or "passphrase", and "has_secret" in their place.
void hide_secrets(Json& auth, bool has_secret);

// Equal as JSON values with the same types: an integer never equals a fraction.
bool strict_equal(const Json& a, const Json& b);

// Full Unicode lower case, compared afterwards in byte order.
std::string sort_key(std::string_view name);
// The lower-cased text of `obj[key]`; absent or not a text gives the empty key.
std::string sort_key_of(const Json& obj, std::string_view key);

// Sorts `items` stably by the keys `key_of` gives, keys computed once each.
template <class T, class K>
void stable_sort_by(std::vector<T>& items, const std::function<K(const T&)>& key_of) {
  std::vector<std::pair<K, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(key_of(items[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<T> out;
  out.reserve(items.size());
  for (auto& k : keys) out.push_back(std::move(items[k.second]));
  items = std::move(out);
}

// Orders items stably by their lower-cased "name" (absent or not a text: the empty key).
void by_name(std::vector<Json>& items);

// Unicode general category Cc anywhere in the text.
bool has_control(std::string_view text);

}  // namespace zd::records
