// The vault file reader: any text is either refused as damage or an unsupported version, or read
// into a file that is written and read back to the same bytes.
#include "base/json.h"
#include "tests/fuzz/fuzz.h"
#include "vault/vault_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zd;
  using namespace zd::vault;
  std::string_view text = as_chars({data, size});
  auto file = parse_vault_file(text);
  if (!file) {
    auto code = file.error().code();
    ZD_CHECK(code == VaultErrc::Corrupt || code == VaultErrc::UnsupportedVersion);
    return 0;
  }
  ZD_CHECK(parse_strict(text).has_value());
  auto written = serialize_vault_file(*file);
  ZD_CHECK(written.has_value());
  auto again = parse_vault_file(*written);
  ZD_CHECK(again.has_value());
  ZD_CHECK(again->records == file->records && again->local == file->local && again->check == file->check);
  auto rewritten = serialize_vault_file(*again);
  ZD_CHECK(rewritten && *rewritten == *written);
  return 0;
}
