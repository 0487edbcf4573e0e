#include "base/record_reader.h"

#include <limits>

namespace zd::json {

Fields::Fields(const Json& j) : j_(j) {
  if (!j.is_object()) err_ = "invalid type: expected an object";
}

void Fields::text(std::string_view key, std::string& out) {
  if (const Json* v = need(key)) {
    if (v->is_string())
      out = v->get<std::string>();
    else
      wrong(key, "a string");
  }
}

void Fields::text_or(std::string_view key, std::string& out) {
  if (const Json* v = have(key)) {
    if (v->is_string())
      out = v->get<std::string>();
    else
      wrong(key, "a string");
  }
}

void Fields::opt_text(std::string_view key, std::optional<std::string>& out) {
  const Json* v = have(key);
  if (!v || v->is_null()) return;
  if (v->is_string())
    out = v->get<std::string>();
  else
    wrong(key, "a string or null");
}

void Fields::texts(std::string_view key, std::vector<std::string>& out) {
  const Json* v = need(key);
  if (!v) return;
  if (!v->is_array()) return wrong(key, "a list of strings");
  std::vector<std::string> got;
  got.reserve(v->size());
  for (const Json& e : *v) {
    if (!e.is_string()) return wrong(key, "a list of strings");
    got.push_back(e.get<std::string>());
  }
  out = std::move(got);
}

void Fields::boolean(std::string_view key, bool& out, bool required) {
  const Json* v = required ? need(key) : have(key);
  if (!v) return;
  if (v->is_boolean())
    out = v->get<bool>();
  else
    wrong(key, "a boolean");
}

void Fields::u64(std::string_view key, std::uint64_t& out) {
  if (const Json* v = need(key)) unsigned_of(key, *v, std::numeric_limits<std::uint64_t>::max(), out);
}

void Fields::u32(std::string_view key, std::uint32_t& out, bool required) {
  const Json* v = required ? need(key) : have(key);
  if (!v) return;
  std::uint64_t tmp = 0;
  if (unsigned_of(key, *v, std::numeric_limits<std::uint32_t>::max(), tmp))
    out = static_cast<std::uint32_t>(tmp);
}

void Fields::i64(std::string_view key, std::int64_t& out, bool required) {
  const Json* v = required ? need(key) : have(key);
  if (!v) return;
  if (v->is_number_unsigned()) {
    std::uint64_t u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return wrong(key, "a signed 64-bit integer");
    out = static_cast<std::int64_t>(u);
  } else if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
  } else {
    wrong(key, "a signed 64-bit integer");
  }
}

void Fields::counts(std::string_view key, std::map<std::string, std::uint64_t>& out) {
  const Json* v = need(key);
  if (!v) return;
  if (!v->is_object()) return wrong(key, "an object");
  std::map<std::string, std::uint64_t> got;
  for (const auto& [name, count] : v->items()) {
    auto n = as_unsigned(count, std::numeric_limits<std::uint64_t>::max());
    if (!n)
      return set("invalid type in field `" + std::string(key) + "`: expected an unsigned 64-bit integer");
    got[name] = *n;
  }
  out = std::move(got);
}

const Json* Fields::have(std::string_view key) {
  if (err_) return nullptr;
  return member(j_, key);
}

const Json* Fields::need(std::string_view key) {
  const Json* v = have(key);
  if (!v && !err_) set("missing field `" + std::string(key) + "`");
  return v;
}

bool Fields::unsigned_of(std::string_view key, const Json& v, std::uint64_t max, std::uint64_t& out) {
  auto n = as_unsigned(v, max);
  if (!n) {
    wrong(key, max == std::numeric_limits<std::uint32_t>::max() ? "an unsigned 32-bit integer"
                                                                : "an unsigned 64-bit integer");
    return false;
  }
  out = *n;
  return true;
}

void Fields::wrong(std::string_view key, std::string_view expected) {
  set("invalid type for field `" + std::string(key) + "`: expected " + std::string(expected));
}

void Fields::nested(std::string_view key, const std::string& message) {
  set("in field `" + std::string(key) + "`: " + message);
}

void Fields::set(std::string e) {
  if (!err_) err_ = std::move(e);
}

}  // namespace zd::json
