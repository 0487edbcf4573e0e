// Strict reading of the records of a wire format (a document from parse_strict, which has already
// refused repeated keys): every required key present with its JSON type, optional keys checked
// when present, unknown keys ignored. The first problem is kept as the reader's message ("missing
// field `id`", "invalid type for field `rev`: expected ...") and later reads do nothing.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zd::json {

// How the reader names the kind it expected.
struct KindNames {
  std::string_view string = "a string";
  std::string_view string_or_null = "a string or null";
  std::string_view strings = "a list of strings";
  std::string_view boolean = "a boolean";
  std::string_view i64 = "a signed 64-bit integer";
  std::string_view u32 = "an unsigned 32-bit integer";
  std::string_view u64 = "an unsigned 64-bit integer";
  std::string_view list = "a list";
  std::string_view object = "an object";
};

// What the reader says of each problem; each `{}` is filled in turn (with the key, then the kind
// expected or the nested message; for `length`, the least and the most values).
struct Sentences {
  std::string_view not_record = "invalid type: expected an object";
  std::string_view length = "invalid length: expected {} to {} values";
  std::string_view missing = "missing field `{}`";
  std::string_view wrong = "invalid type for field `{}`: expected {}";
  std::string_view wrong_inside = "invalid type in field `{}`: expected {}";
  std::string_view nested = "in field `{}`: {}";
  KindNames kinds{};
};
inline constexpr Sentences PLAIN_SENTENCES{};

// `says` is held, not copied: it must outlive the reader (a constant, as read_described's are).
class Fields {
 public:
  explicit Fields(const Json& j, const Sentences& says = PLAIN_SENTENCES);
  // A list of values stands for the record too, the i-th value for the key positions[i]; it holds
  // `least` to positions.size() values.
  Fields(const Json& j, const Sentences& says, std::span<const std::string_view> positions, std::size_t least);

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
    if (!v->is_array()) return wrong(key, &KindNames::list);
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
  void wrong(std::string_view key, std::string_view KindNames::*expected);
  void nested(std::string_view key, const std::string& message);
  void set(std::string e);

  const Json& j_;
  const Sentences& says_;
  std::span<const std::string_view> positions_;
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
  bool null_when_none = false;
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
// An optional string, read as optional() reads it and always written: null when it has none.
template <class R>
constexpr Field<R, std::optional<std::string>> nullable(std::string_view key, std::optional<std::string> R::*member) {
  return {key, member, false, true};
}

template <class R>
concept Described = requires(R* r) {
  describe(r);
};

// How a described record is read beyond its fields. A record with its own declares
// `constexpr Form record_form(R*)` next to its description.
struct Form {
  // A list of the record's values in described order stands for it too, holding at least the
  // values up to its last required field and at most one per field.
  bool positional = false;
  Sentences says{};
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
    if (v)
      j[std::string(d.key)] = *v;
    else if (d.null_when_none)
      j[std::string(d.key)] = nullptr;
  } else if constexpr (list_of_described<T>()) {
    OJson& list = j[std::string(d.key)] = OJson::array();
    for (const auto& e : v) list.push_back(write_described(e));
  } else {
    static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>> ||
                      std::is_same_v<T, std::map<std::string, std::uint64_t>> || std::is_same_v<T, bool> ||
                      std::is_integral_v<T>,
                  "a field of a kind the writer does not know");
    j[std::string(d.key)] = v;
  }
}

template <class R>
constexpr Form form_of() {
  if constexpr (requires(R* r) { record_form(r); })
    return record_form(static_cast<R*>(nullptr));
  else
    return Form{};
}

// The described keys in order, and how many a list must hold to reach the last required one.
template <class R>
constexpr auto keys_of() {
  return std::apply([](const auto&... field) { return std::array<std::string_view, sizeof...(field)>{field.key...}; },
                    describe(static_cast<R*>(nullptr)));
}
template <class R>
constexpr std::size_t least_values_of() {
  return std::apply(
      [](const auto&... field) {
        std::size_t least = 0, i = 0;
        ((++i, least = field.required ? i : least), ...);
        return least;
      },
      describe(static_cast<R*>(nullptr)));
}

}  // namespace detail

// Reads a described record strictly, with the sentences of its form (Fields' own unless it has one).
template <Described R>
std::expected<R, JsonError> read_described(const Json& j) {
  static constexpr Form FORM = detail::form_of<R>();
  static constexpr auto KEYS = detail::keys_of<R>();
  Fields f = FORM.positional ? Fields(j, FORM.says, KEYS, detail::least_values_of<R>()) : Fields(j, FORM.says);
  R r;
  std::apply([&](const auto&... field) { (detail::read_field(f, r, field), ...); },
             describe(static_cast<R*>(nullptr)));
  return f.done(std::move(r));
}

// Writes a described record as an object, its keys in the described order; an optional string that
// is absent is left out, or written as null where described nullable.
template <Described R>
OJson write_described(const R& r) {
  OJson j = OJson::object();
  std::apply([&](const auto&... field) { (detail::write_field(j, r, field), ...); },
             describe(static_cast<R*>(nullptr)));
  return j;
}

}  // namespace zd::json
