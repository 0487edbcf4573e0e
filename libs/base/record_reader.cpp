#include "base/record_reader.h"

#include <initializer_list>
#include <limits>

namespace zd::json {

namespace {

// `pattern` with each `{}` replaced by the next of `values`.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t at = 0;;) {
    std::size_t hole = pattern.find("{}", at);
    if (hole == std::string_view::npos || next == values.end()) {
      out += pattern.substr(at);
      return out;
    }
    out += pattern.substr(at, hole - at);
    out += *next++;
    at = hole + 2;
  }
}

}  // namespace

Fields::Fields(const Json& j, const Sentences& says) : j_(j), says_(says) {
  if (!j.is_object()) set(std::string(says_.not_record));
}

Fields::Fields(const Json& j, const Sentences& says, std::span<const std::string_view> positions, std::size_t least)
    : j_(j), says_(says), positions_(positions) {
  if (j.is_array()) {
    if (j.size() < least || j.size() > positions.size())
      set(fill(says_.length, {std::to_string(least), std::to_string(positions.size())}));
  } else if (!j.is_object()) {
    set(std::string(says_.not_record));
  }
}

void Fields::text(std::string_view key, std::string& out) {
  if (const Json* v = need(key)) {
    if (v->is_string())
      out = v->get<std::string>();
    else
      wrong(key, &KindNames::string);
  }
}

void Fields::text_or(std::string_view key, std::string& out) {
  if (const Json* v = have(key)) {
    if (v->is_string())
      out = v->get<std::string>();
    else
      wrong(key, &KindNames::string);
  }
}

void Fields::opt_text(std::string_view key, std::optional<std::string>& out) {
  const Json* v = have(key);
  if (!v || v->is_null()) return;
  if (v->is_string())
    out = v->get<std::string>();
  else
    wrong(key, &KindNames::string_or_null);
}

void Fields::texts(std::string_view key, std::vector<std::string>& out) {
  const Json* v = need(key);
  if (!v) return;
  if (!v->is_array()) return wrong(key, &KindNames::strings);
  std::vector<std::string> got;
  got.reserve(v->size());
  for (const Json& e : *v) {
    if (!e.is_string()) return wrong(key, &KindNames::strings);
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
    wrong(key, &KindNames::boolean);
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
      return wrong(key, &KindNames::i64);
    out = static_cast<std::int64_t>(u);
  } else if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
  } else {
    wrong(key, &KindNames::i64);
  }
}

void Fields::counts(std::string_view key, std::map<std::string, std::uint64_t>& out) {
  const Json* v = need(key);
  if (!v) return;
  if (!v->is_object()) return wrong(key, &KindNames::object);
  std::map<std::string, std::uint64_t> got;
  for (const auto& [name, count] : v->items()) {
    auto n = as_unsigned(count, std::numeric_limits<std::uint64_t>::max());
    if (!n)
      return set(fill(says_.wrong_inside, {key, says_.kinds.u64}));
    got[name] = *n;
  }
  out = std::move(got);
}

const Json* Fields::have(std::string_view key) {
  if (err_) return nullptr;
  if (!j_.is_array()) return member(j_, key);
  for (std::size_t i = 0; i < positions_.size() && i < j_.size(); ++i)
    if (positions_[i] == key) return &j_[i];
  return nullptr;
}

const Json* Fields::need(std::string_view key) {
  const Json* v = have(key);
  if (!v && !err_) set(fill(says_.missing, {key}));
  return v;
}

bool Fields::unsigned_of(std::string_view key, const Json& v, std::uint64_t max, std::uint64_t& out) {
  auto n = as_unsigned(v, max);
  if (!n) {
    wrong(key, max == std::numeric_limits<std::uint32_t>::max() ? &KindNames::u32 : &KindNames::u64);
    return false;
  }
  out = *n;
  return true;
}

void Fields::wrong(std::string_view key, std::string_view KindNames::*expected) {
  set(fill(says_.wrong, {key, says_.kinds.*expected}));
}

void Fields::nested(std::string_view key, const std::string& message) {
  set(fill(says_.nested, {key, message}));
}

void Fields::set(std::string e) {
  if (!err_) err_ = std::move(e);
}

}  // namespace zd::json
