// What a server prints for the health panel: the statistics script's output, eight sections each
// after a marker line. Whatever it prints, the answer has every key in its place, each null or a value the
// panel can show: finite numbers, three load figures, a processor use within 0-100, a positive
// processor count, short valid text; and it survives being sent as JSON.
#include <cmath>
#include <string>

#include "app/tools/server_stats.h"
#include "base/unicode.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace zd;

void check_numbers(const OJson& v) {
  if (v.is_number_float()) ZD_CHECK(std::isfinite(v.get<double>()));
  if (v.is_array())
    for (const auto& x : v) check_numbers(x);
}

void check_text(const OJson& v, std::size_t max_chars) {
  if (v.is_null()) return;
  ZD_CHECK(v.is_string());
  const auto& s = v.get_ref<const std::string&>();
  ZD_CHECK(!s.empty() && unicode::valid_utf8(s) && unicode::decode(s).size() <= max_chars);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The marker is known here, so the input can put it anywhere, whole or cut.
  OJson j = commands::parse_stats(text, "zd-0f");

  static const char* const KEYS[] = {"load",        "mem_total_mb", "mem_used_mb", "disk_total_kb",
                                     "disk_used_kb", "uptime",      "cpus",        "cpu_pct",
                                     "swap_total_mb", "swap_used_mb", "booted"};
  ZD_CHECK(j.is_object() && j.size() == std::size(KEYS));
  std::size_t i = 0;
  for (const auto& [key, value] : j.items()) {
    ZD_CHECK(key == KEYS[i++]);
    check_numbers(value);
  }
  if (!j["load"].is_null()) {
    ZD_CHECK(j["load"].is_array() && j["load"].size() == 3);
    for (const auto& f : j["load"]) ZD_CHECK(f.is_number());
  }
  for (const char* k : {"mem_total_mb", "mem_used_mb", "disk_total_kb", "disk_used_kb", "swap_total_mb", "swap_used_mb"})
    ZD_CHECK(j[k].is_null() || j[k].is_number_unsigned());
  ZD_CHECK(j["cpus"].is_null() || (j["cpus"].is_number_unsigned() && j["cpus"].get<std::uint64_t>() > 0));
  if (!j["cpu_pct"].is_null()) {
    double pct = j["cpu_pct"].get<double>();
    ZD_CHECK(std::isfinite(pct) && pct >= 0 && pct <= 100);
  }
  check_text(j["uptime"], 120);
  check_text(j["booted"], 40);
  // The /proc/stat reader alone, over any text: a percentage or nothing.
  if (auto busy = commands::cpu_busy(text)) ZD_CHECK(std::isfinite(*busy) && *busy >= 0 && *busy <= 100);
  // What reaches the interface: the answer as JSON text reads back to the same answer.
  ZD_CHECK(OJson::parse(j.dump()) == j);
  return 0;
}
