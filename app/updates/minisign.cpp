#include "app/updates/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/base64.h"

namespace zd::updates {
namespace {

constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
constexpr std::string_view VERSION_FIELD = "version:";
constexpr std::size_t KEY_LINE_BYTES = 2 + 8 + 32;
constexpr std::size_t SIG_LINE_BYTES = 2 + 8 + 64;

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::unexpected<UpdateError> refuse(std::string why) { return std::unexpected(UpdateError::signature(std::move(why))); }

// The "version:" field of a trusted comment made of space- or tab-separated fields.
std::optional<std::string_view> version_field(std::string_view comment) {
  while (!comment.empty()) {
    auto end = comment.find_first_of(" \t");
    std::string_view field = comment.substr(0, end);
    if (field.starts_with(VERSION_FIELD)) return field.substr(VERSION_FIELD.size());
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

std::expected<MinisignKey, std::string> read_public_key(std::string_view config_text) {
  auto file = b64_decode(config_text);
  if (!file) return std::unexpected("the public key is not Base64");
  auto lines = lines_of(as_chars(*file));
  if (lines.size() < 2) return std::unexpected("the public key has no key line");
  auto raw = b64_decode(lines[1]);
  if (!raw || raw->size() != KEY_LINE_BYTES || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected("the public key line is not an Ed25519 minisign key");
  MinisignKey k;
  std::memcpy(k.id, raw->data() + 2, 8);
  std::memcpy(k.pk, raw->data() + 10, 32);
  return k;
}

std::expected<void, UpdateError> verify_minisign(ByteView archive, std::string_view signature,
                                                 std::string_view public_key, std::optional<std::string_view> version) {
  if (!sodium_ready()) return refuse("the signature library did not start");
  auto key = read_public_key(public_key);
  if (!key) return refuse(key.error());
  auto file = b64_decode(signature);
  if (!file) return refuse("the signature is not Base64");
  auto lines = lines_of(as_chars(*file));
  if (lines.size() < 4 || !lines[2].starts_with(TRUSTED_PREFIX)) return refuse("the signature file is incomplete");
  auto sig = b64_decode(lines[1]);
  if (!sig || sig->size() != SIG_LINE_BYTES) return refuse("the signature line cannot be decoded");
  bool prehashed;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D')
    prehashed = true;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
    prehashed = false;
  else
    return refuse("the signature uses an unknown algorithm");
  if (std::memcmp(sig->data() + 2, key->id, 8) != 0) return refuse("the signature was made with another key");
  const std::uint8_t* sig64 = sig->data() + 10;

  int ok;
  if (prehashed) {
    std::uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, archive.data(), archive.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(sig64, digest, sizeof digest, key->pk);
  } else {
    ok = crypto_sign_verify_detached(sig64, archive.data(), archive.size(), key->pk);
  }
  if (ok != 0) return refuse("the signature does not match the archive");

  std::string_view comment = lines[2].substr(TRUSTED_PREFIX.size());
  auto global = b64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return refuse("the global signature cannot be decoded");
  std::vector<std::uint8_t> signed_part(sig64, sig64 + 64);
  signed_part.insert(signed_part.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(), key->pk) != 0)
    return refuse("the trusted comment's signature does not match");

  if (version) {
    auto signed_for = version_field(comment);
    if (!signed_for)
      return refuse(
          "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
          "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
    if (*signed_for != *version) return refuse("the update was signed for version " + std::string(*signed_for));
  }
  return {};
}

}  // namespace zd::updates
