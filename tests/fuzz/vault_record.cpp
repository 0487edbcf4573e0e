// Record opening under a fixed vault key. First byte even: the rest is a plaintext sealed as record
// "r" revision 1, which must open exactly when it is a {"kind","data"} object that the strict reader
// takes, and open to the same record again after being written anew. Odd: the rest is a nonce text
// and a ciphertext text on two lines, which open as a record or tombstone only in canonical Base64.
#include "base/base64.h"
#include "base/json.h"
#include "tests/fuzz/fuzz.h"
#include "vault/sealing.h"

namespace {

const zd::Bytes& vault_key() {
  static const zd::Bytes key(zd::vault::KEY_BYTES, 0x2a);  // the key the seeds are sealed under
  return key;
}

bool canonical(std::string_view text) {
  auto raw = zd::b64_decode(text);
  return raw && zd::b64_encode(*raw) == text;
}

void sealed_plaintext(std::string_view plain) {
  using namespace zd;
  using namespace zd::vault;
  auto box = seal(vault_key(), record_label("r", 1), as_bytes(plain));
  ZD_CHECK(box.has_value());
  auto opened = open_record(vault_key(), "r", Sealed{1, false, box->nonce, box->ct});
  auto doc = parse_strict(plain);
  bool expected = doc && doc->is_object() && json::get_string(*doc, "kind") && doc->contains("data");
  ZD_CHECK(opened.has_value() == expected);
  if (!opened) {
    ZD_CHECK(opened.error().code() == VaultErrc::Corrupt);
    return;
  }
  ZD_CHECK(opened->id == "r" && opened->rev == 1);
  ZD_CHECK(opened->kind == *json::get_string(*doc, "kind") && opened->data == (*doc)["data"]);
  auto resealed = seal_record(vault_key(), "r", 2, opened->kind, opened->data);
  ZD_CHECK(resealed.has_value());
  auto reopened = open_record(vault_key(), "r", Sealed{2, false, resealed->nonce, resealed->ct});
  ZD_CHECK(reopened && reopened->kind == opened->kind && reopened->data == opened->data);
}

void stored_texts(std::string_view text) {
  using namespace zd::vault;
  auto nl = text.find('\n');
  std::string_view nonce = text.substr(0, nl);
  std::string_view ct = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  ct = ct.substr(0, ct.find('\n'));
  auto opened = open_record(vault_key(), "r", Sealed{1, false, std::string(nonce), std::string(ct)});
  if (opened)
    ZD_CHECK(canonical(nonce) && canonical(ct));
  else
    ZD_CHECK(opened.error().code() == VaultErrc::Corrupt);
  if (is_tombstone(vault_key(), "r", 1, nonce, ct)) ZD_CHECK(canonical(nonce) && canonical(ct));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zd::fuzz::Input in(data, size);
  if (in.byte() % 2 == 0)
    sealed_plaintext(in.rest_text());
  else
    stored_texts(in.rest_text());
  return 0;
}
