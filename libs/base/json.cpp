#include "base/json.h"

#include "base/secret.h"

#include <limits>
#include <set>
#include <vector>

namespace zd {
namespace {

// SAX handler that builds the document while tracking the keys of every open object.
template <class J>
class StrictBuilder : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  StrictBuilder(J& root, bool wipe_tokens) : Base(root, false), wipe_tokens_(wipe_tokens) {}

  bool string(typename J::string_t& val) {
    bool ok = Base::string(val);
    if (wipe_tokens_) wipe(val);
    return ok;
  }

  bool start_object(std::size_t n) {
    if (!enter()) return false;
    keys_.emplace_back();
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    keys_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool key(typename J::string_t& k) {
    if (!keys_.back().insert(k).second) {
      repeated_ = k;
      return false;
    }
    return Base::key(k);
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    (void)pos;
    return false;
  }

  std::optional<std::string> repeated_;
  bool too_deep_ = false;
  std::string error_;

 private:
  bool enter() {
    if (++depth_ <= JSON_MAX_DEPTH) return true;
    too_deep_ = true;
    return false;
  }

  std::vector<std::set<std::string>> keys_;
  bool wipe_tokens_;
  std::size_t depth_ = 0;
};

template <class J>
void wipe_all(J& doc) {
  if (doc.is_string()) {
    wipe(doc.template get_ref<std::string&>());
  } else if (doc.is_structured()) {
    for (auto& v : doc) wipe_all(v);
  }
}

template <class J>
std::expected<J, JsonError> parse_impl(std::string_view text, bool wipe_tokens = false) {
  // The parser's lexer takes a NUL byte for the end of the input, so whatever follows one would go
  // unread; JSON has no place for a raw NUL anywhere.
  if (auto at = text.find('\0'); at != std::string_view::npos)
    return std::unexpected(JsonError{"parse error at byte " + std::to_string(at + 1) + ": a NUL byte is not JSON"});
  J root;
  StrictBuilder<J> sax(root, wipe_tokens);
  bool ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    // A half-built document of a refused text may hold a password too.
    if (wipe_tokens) wipe_all(root);
    if (sax.repeated_) return std::unexpected(JsonError{"duplicate field `" + *sax.repeated_ + "`"});
    if (sax.too_deep_) return std::unexpected(JsonError{"recursion limit exceeded"});
    return std::unexpected(JsonError{sax.error_.empty() ? "invalid JSON" : sax.error_});
  }
  return root;
}

}  // namespace

std::expected<Json, JsonError> parse_strict(std::string_view text) { return parse_impl<Json>(text); }
std::expected<OJson, JsonError> parse_strict_ordered(std::string_view text) { return parse_impl<OJson>(text); }

std::expected<Json, JsonError> parse_strict_secret(std::string_view text) { return parse_impl<Json>(text, true); }

void wipe_strings(Json& doc) { wipe_all(doc); }

namespace {
// Counts what the serializer writes instead of keeping it.
class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++n; }
  void write_characters(const char*, std::size_t length) override { n += length; }
  std::size_t n = 0;
};
}  // namespace

std::string dump_exact(const Json& doc) {
  auto counter = std::make_shared<CountingOutput>();
  {
    nlohmann::detail::serializer<Json> s(counter, ' ', Json::error_handler_t::strict);
    s.dump(doc, false, false, 0);
  }
  std::string out;
  out.reserve(counter->n);
  nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char>(out), ' ',
                                       Json::error_handler_t::strict);
  s.dump(doc, false, false, 0);
  return out;
}

namespace json {

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> get_string(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> get_bool(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::uint64_t> as_unsigned(const Json& v, std::uint64_t max) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= max) return n;
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> get_u64(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  return as_unsigned(*v, std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::uint32_t> get_u32(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  auto n = as_unsigned(*v, std::numeric_limits<std::uint32_t>::max());
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint16_t> get_u16(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  auto n = as_unsigned(*v, std::numeric_limits<std::uint16_t>::max());
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::optional<std::int64_t> get_i64(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  // Checked first: the parser's unsigned numbers count as integers too, and would wrap.
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(n);
    return std::nullopt;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace json
}  // namespace zd
