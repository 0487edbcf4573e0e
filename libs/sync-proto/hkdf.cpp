#include "sync-proto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace zd::sync_proto {
namespace {

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// OpenSSL's parameter array wants non-const pointers for octet strings it only reads.
void* mutable_ptr(ByteView b) { return const_cast<std::uint8_t*>(b.data()); }

}  // namespace

bool hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  // An empty octet string still needs a valid pointer.
  static std::uint8_t empty = 0;
  auto octets = [](const char* key, ByteView b) {
    return OSSL_PARAM_construct_octet_string(key, b.empty() ? &empty : mutable_ptr(b), b.size());
  };
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_KEY, ikm),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  bool ok = EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
  ctx.reset();
  kdf.reset();
  // Worker threads may outlive OpenSSL's exit handler, after which their thread state is never
  // freed: release it now (OpenSSL makes it again when needed).
  OPENSSL_thread_stop();
  return ok;
}

}  // namespace zd::sync_proto
