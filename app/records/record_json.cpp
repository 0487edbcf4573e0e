#include "app/records/record_json.h"

#include <algorithm>

#include "base/unicode.h"

namespace zd::records {

const Json* FieldReader::take(std::string_view key, Need need) {
  seen_.emplace(key);
  const Json* v = json::member(obj_, key);
  if (!v && need == Need::Required) fail("missing field `" + std::string(key) + "`");
  return v;
}

void FieldReader::fail(std::string text) {
  if (!error_) error_ = std::move(text);
}

namespace {
std::string bad_type(std::string_view key, std::string_view expected) {
  return "invalid type for field `" + std::string(key) + "`, expected " + std::string(expected);
}
}  // namespace

FieldReader& FieldReader::text(std::string_view key, std::string& out, Need need) {
  if (const Json* v = take(key, need)) {
    if (v->is_string())
      out = v->get<std::string>();
    else
      fail(bad_type(key, "a string"));
  }
  return *this;
}

FieldReader& FieldReader::boolean(std::string_view key, bool& out) {
  if (const Json* v = take(key, Need::Optional)) {
    if (v->is_boolean())
      out = v->get<bool>();
    else
      fail(bad_type(key, "a boolean"));
  }
  return *this;
}

template <class T>
FieldReader& FieldReader::unsigned_number(std::string_view key, T& out, std::string_view type) {
  if (const Json* v = take(key, Need::Optional)) {
    if (auto n = json::as_unsigned(*v, std::numeric_limits<T>::max()))
      out = static_cast<T>(*n);
    else
      fail(bad_type(key, type));
  }
  return *this;
}

FieldReader& FieldReader::u16(std::string_view key, std::uint16_t& out) { return unsigned_number(key, out, "u16"); }
FieldReader& FieldReader::u32(std::string_view key, std::uint32_t& out) { return unsigned_number(key, out, "u32"); }
FieldReader& FieldReader::u64(std::string_view key, std::uint64_t& out) { return unsigned_number(key, out, "u64"); }

FieldReader& FieldReader::texts(std::string_view key, std::vector<std::string>& out) {
  if (const Json* v = take(key, Need::Optional)) {
    bool ok = v->is_array() && std::all_of(v->begin(), v->end(), [](const Json& e) { return e.is_string(); });
    if (ok)
      out = v->get<std::vector<std::string>>();
    else
      fail(bad_type(key, "a list of strings"));
  }
  return *this;
}

FieldReader& FieldReader::custom(std::string_view key,
                                 const std::function<std::optional<std::string>(const Json&)>& read) {
  if (const Json* v = take(key, Need::Optional))
    if (auto err = read(*v)) fail(std::move(*err));
  return *this;
}

Extra FieldReader::unknown() const {
  Extra out;
  for (auto it = obj_.begin(); it != obj_.end(); ++it)
    if (!seen_.contains(it.key())) out.emplace(it.key(), it.value());
  return out;
}

void put_extra(Json& obj, const Extra& extra) {
  for (const auto& [k, v] : extra) obj[k] = v;
}

Extra unknown_members(const Json& obj, std::span<const std::string_view> known) {
  Extra out;
  if (!obj.is_object()) return out;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (std::find(known.begin(), known.end(), it.key()) == known.end()) out.emplace(it.key(), it.value());
  return out;
}

namespace {
// Adds the kept keys a writer did not set itself.
Json with_extra(Json j, const Extra& extra) {
  for (const auto& [k, v] : extra)
    if (!j.contains(k)) j[k] = v;
  return j;
}
}  // namespace

Json auth_json(const AuthMethod& auth, const Extra& extra) {
  OJson written = auth.to_json();
  Json j = written;
  // The connection layer's copy held the secret too.
  for (auto key : {"password", "passphrase"})
    if (auto it = written.find(key); it != written.end() && it->is_string()) wipe(it->get_ref<std::string&>());
  return with_extra(std::move(j), extra);
}

Json serial_json(const SerialSettings& serial, const Extra& extra) {
  return with_extra(Json(serial.to_json()), extra);
}

namespace {
// Overwrites the secret texts of an auth object before the strings are freed.
void wipe_secrets(Json& auth) {
  for (auto key : {"password", "passphrase"})
    if (auto it = auth.find(key); it != auth.end() && it->is_string()) wipe(it->get_ref<std::string&>());
}
}  // namespace

bool same_auth(const AuthMethod& a, const Extra& a_extra, const AuthMethod& b, const Extra& b_extra) {
  Json ja = auth_json(a, a_extra), jb = auth_json(b, b_extra);
  bool same = ja == jb;
  wipe_secrets(ja);
  wipe_secrets(jb);
  return same;
}

bool same_auth(const AuthMethod& a, const AuthMethod& b) { return same_auth(a, {}, b, {}); }

std::expected<AuthMethod, std::string> read_auth(const Json& v) {
  auto a = AuthMethod::from_json(v);
  if (!a) return std::unexpected(a.error().message);
  return std::move(*a);
}

void hide_secrets(Json& auth, bool has_secret) {
  if (!auth.is_object()) return;
  wipe_secrets(auth);
  auth.erase("password");
  auth.erase("passphrase");
  auth["has_secret"] = has_secret;
}

bool strict_equal(const Json& a, const Json& b) {
  using T = Json::value_t;
  auto integral = [](const Json& j) { return j.is_number_integer(); };  // signed or unsigned
  if (integral(a) && integral(b)) {
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    // One side signed: equal only when it holds the same non-negative value.
    const Json& s = a.is_number_unsigned() ? b : a;
    const Json& u = a.is_number_unsigned() ? a : b;
    return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!strict_equal(a[i], b[i])) return false;
      return true;
    case T::object:
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !strict_equal(it.value(), *other)) return false;
      }
      return true;
    default:
      return a == b;
  }
}

std::string sort_key(std::string_view name) { return unicode::to_lower(name); }

std::string sort_key_of(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? json::member(obj, key) : nullptr;
  return v && v->is_string() ? sort_key(v->get_ref<const std::string&>()) : std::string();
}

void by_name(std::vector<Json>& items) {
  std::function<std::string(const Json&)> key = [](const Json& j) { return sort_key_of(j, "name"); };
  stable_sort_by(items, key);
}

bool has_control(std::string_view text) {
  for (char32_t c : unicode::decode(text))
    if (unicode::is_control(c)) return true;
  return false;
}

}  // namespace zd::records
