// Strict JSON reading: a document it accepts is written and read back to the same value, the ordered
// reader gives the same verdict, nothing deeper than the limit gets through, and the typed readers
// agree with each other.
#include <limits>

#include "base/json.h"
#include "tests/fuzz/fuzz.h"

namespace {

std::size_t depth_of(const zd::Json& j) {
  std::size_t d = 0;
  if (j.is_structured())
    for (const auto& e : j) d = std::max(d, depth_of(e));  // bounded by the reader's limit
  return j.is_structured() ? d + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zd;
  std::string_view text = as_chars({data, size});
  auto doc = parse_strict(text);
  auto ordered = parse_strict_ordered(text);
  ZD_CHECK(doc.has_value() == ordered.has_value());
  if (!doc) return 0;
  ZD_CHECK(depth_of(*doc) <= JSON_MAX_DEPTH);

  std::string out = doc->dump();
  auto again = parse_strict(out);
  ZD_CHECK(again && *again == *doc && again->dump() == out);
  std::string ordered_out = ordered->dump();
  auto ordered_again = parse_strict_ordered(ordered_out);
  ZD_CHECK(ordered_again && ordered_again->dump() == ordered_out);

  if (!doc->is_object()) return 0;
  for (const auto& [key, value] : doc->items()) {
    ZD_CHECK(json::member(*doc, key) != nullptr);
    ZD_CHECK(json::get_string(*doc, key).has_value() == value.is_string());
    ZD_CHECK(json::get_bool(*doc, key).has_value() == value.is_boolean());
    auto u64 = json::get_u64(*doc, key);
    auto u32 = json::get_u32(*doc, key);
    auto u16 = json::get_u16(*doc, key);
    auto i64 = json::get_i64(*doc, key);
    if (u16) ZD_CHECK(u32 && *u32 == *u16);
    if (u32) ZD_CHECK(u64 && *u64 == *u32);
    if (u64) ZD_CHECK(value.is_number_integer() && !value.is_number_float());
    if (u64 && *u64 <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      ZD_CHECK(i64 && static_cast<std::uint64_t>(*i64) == *u64);
    if (i64 && *i64 >= 0) ZD_CHECK(u64 && *u64 == static_cast<std::uint64_t>(*i64));
  }
  return 0;
}
