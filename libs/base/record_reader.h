// Strict reading of the records of a wire format (a document from parse_strict, which has already
// refused repeated keys): every required key present with its JSON type, optional keys checked
// when present, unknown keys ignored. The first problem is kept as the reader's message ("missing
// field `id`", "invalid type for field `rev`: expected ...") and later reads do nothing.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zd::json {

class Fields {
 public:
  explicit Fields(const Json& j);

  void text(std::string_view key, std::string& out);
  // Absent: `out` keeps its default.
  void text_or(std::string_view key, std::string& out);
  // Text or null; absent and null both read as none.
  void opt_text(std::string_view key, std::optional<std::string>& out);
  void texts(std::string_view key, std::vector<std::string>& out);
  void boolean(std::string_view key, bool& out, bool required = true);
  void u64(std::string_view key, std::uint64_t& out);
  void u32(std::string_view key, std::uint32_t& out, bool required = true);
  void i64(std::string_view key, std::int64_t& out, bool required = true);
  // An object of unsigned 64-bit counts by name.
  void counts(std::string_view key, std::map<std::string, std::uint64_t>& out);

  // A list or an object read by `read` (a reader of one element returning std::expected with a
  // JsonError or a message); its failure is named with the key.
  template <class R, class Read>
  void list(std::string_view key, std::vector<R>& out, Read read) {
    const Json* v = need(key);
    if (!v) return;
    if (!v->is_array()) return wrong(key, "a list");
    for (const Json& e : *v) {
      auto r = read(e);
      if (!r) return nested(key, message_of(r.error()));
      out.push_back(std::move(*r));
    }
  }
  template <class R, class Read>
  void object(std::string_view key, R& out, Read read) {
    const Json* v = need(key);
    if (!v) return;
    auto r = read(*v);
    if (!r) return nested(key, message_of(r.error()));
    out = std::move(*r);
  }

  const std::optional<std::string>& error() const { return err_; }
  template <class R>
  std::expected<R, JsonError> done(R value) {
    if (err_) return std::unexpected(JsonError{*err_});
    return value;
  }

 private:
  static const std::string& message_of(const JsonError& e) { return e.message; }
  static const std::string& message_of(const std::string& e) { return e; }

  const Json* have(std::string_view key);
  const Json* need(std::string_view key);
  bool unsigned_of(std::string_view key, const Json& v, std::uint64_t max, std::uint64_t& out);
  void wrong(std::string_view key, std::string_view expected);
  void nested(std::string_view key, const std::string& message);
  void set(std::string e);

  const Json& j_;
  std::optional<std::string> err_;
};

// A whole document that is a list, each element read by `read`.
template <class R, class Read>
std::expected<std::vector<R>, JsonError> read_list(const Json& j, Read read) {
  if (!j.is_array()) return std::unexpected(JsonError{"invalid type: expected a list"});
  std::vector<R> out;
  for (const Json& e : j) {
    auto r = read(e);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// A record described once: its fields, their keys and whether each must be present, in wire order.
// A record type R is described by a function found next to it, `constexpr auto describe(R*)`,
// answering a tuple of `required(...)` and `optional(...)`; the member's type says how it is read
// (a string, an optional string, a list of strings, a boolean, an integer of its width, counts by
// name, or a described record or a list of them).
template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  bool required;
};
template <class R, class T>
constexpr Field<R, T> required(std::string_view key, T R::*member) {
  return {key, member, true};
}
// Absent (or null, for an optional string): the member keeps its default.
template <class R, class T>
constexpr Field<R, T> optional(std::string_view key, T R::*member) {
  return {key, member, false};
}

template <class R>
concept Described = requires(R* r) {
  describe(r);
};

template <Described R>
std::expected<R, JsonError> read_described(const Json& j);
template <Described R>
OJson write_described(const R& r);

namespace detail {

template <class T>
struct ListOf : std::false_type {};
template <class E>
struct ListOf<std::vector<E>> : std::true_type {
  using element = E;
};

template <class R, class T>
void read_field(Fields& f, R& r, const Field<R, T>& d) {
  T& out = r.*d.member;
  if constexpr (std::is_same_v<T, std::string>) {
    d.required ? f.text(d.key, out) : f.text_or(d.key, out);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    f.opt_text(d.key, out);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    f.texts(d.key, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    f.boolean(d.key, out, d.required);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    f.u64(d.key, out);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    f.u32(d.key, out, d.required);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    f.i64(d.key, out, d.required);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::uint64_t>>) {
    f.counts(d.key, out);
  } else if constexpr (ListOf<T>::value) {
    f.list(d.key, out, read_described<typename ListOf<T>::element>);
  } else {
    static_assert(Described<T>, "a field of a kind the reader does not know");
    f.object(d.key, out, read_described<T>);
  }
}

template <class T>
constexpr bool list_of_described() {
  if constexpr (ListOf<T>::value)
    return Described<typename ListOf<T>::element>;
  else
    return false;
}

template <class R, class T>
void write_field(OJson& j, const R& r, const Field<R, T>& d) {
  const T& v = r.*d.member;
  if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (v) j[std::string(d.key)] = *v;
  } else if constexpr (list_of_described<T>()) {
    OJson& list = j[std::string(d.key)] = OJson::array();
    for (const auto& e : v) list.push_back(write_described(e));
  } else {
    static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>> ||
                      std::is_same_v<T, bool> || std::is_integral_v<T>,
                  "a field of a kind the writer does not know");
    j[std::string(d.key)] = v;
  }
}

}  // namespace detail

// Reads a described record strictly, with the sentences of Fields.
template <Described R>
std::expected<R, JsonError> read_described(const Json& j) {
  Fields f(j);
  R r;
  std::apply([&](const auto&... field) { (detail::read_field(f, r, field), ...); },
             describe(static_cast<R*>(nullptr)));
  return f.done(std::move(r));
}

// Writes a described record as an object, its keys in the described order; an optional string that
// is absent is left out.
template <Described R>
OJson write_described(const R& r) {
  OJson j = OJson::object();
  std::apply([&](const auto&... field) { (detail::write_field(j, r, field), ...); },
             describe(static_cast<R*>(nullptr)));
  return j;
}

}  // namespace zd::json
