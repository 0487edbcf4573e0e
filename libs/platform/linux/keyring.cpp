#include "platform/keyring.h"

#include <libsecret/secret.h>

#include <cstring>

namespace zd::platform::keyring {

namespace {

// Items are matched by their attributes alone, so other Secret Service clients (secret-tool) see
// the same items under service and account.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string message(GError* e) {
  std::string m = e && e->message ? e->message : "the keyring did not answer";
  if (e) g_error_free(e);
  return m;
}

}  // namespace

std::expected<void, std::string> store(std::string_view service, std::string_view account, std::string_view label,
                                       ByteView data) {
  std::string svc(service), acc(account), lab(label);
  // libsecret copies the value; the copy it keeps is its own to wipe (it uses non-pageable memory).
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                        static_cast<gssize>(data.size()), "application/octet-stream");
  GError* err = nullptr;
  gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, lab.c_str(), value, nullptr,
                                                  &err, "service", svc.c_str(), "account", acc.c_str(), nullptr);
  secret_value_unref(value);
  if (!ok) return std::unexpected(message(err));
  return {};
}

std::expected<std::optional<Secret>, std::string> load(std::string_view service, std::string_view account) {
  std::string svc(service), acc(account);
  GError* err = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &err, "service", svc.c_str(), "account",
                                                          acc.c_str(), nullptr);
  if (err) return std::unexpected(message(err));
  if (!value) return std::optional<Secret>{};
  gsize len = 0;
  const gchar* bytes = secret_value_get(value, &len);
  Secret out(ByteView(reinterpret_cast<const std::uint8_t*>(bytes), len));
  secret_value_unref(value);
  return std::optional<Secret>(std::move(out));
}

std::expected<void, std::string> remove(std::string_view service, std::string_view account) {
  std::string svc(service), acc(account);
  GError* err = nullptr;
  // Several items may match when another client added one; clear them all.
  for (int i = 0; i < 64 && secret_password_clear_sync(schema(), nullptr, &err, "service", svc.c_str(), "account",
                                                       acc.c_str(), nullptr);
       ++i) {
  }
  if (err) return std::unexpected(message(err));
  return {};
}

bool reachable() {
  GError* err = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &err, "service", "zavikterm.probe",
                                                          "account", "", nullptr);
  if (value) secret_value_unref(value);
  if (err) {
    g_error_free(err);
    return false;
  }
  return true;
}

}  // namespace zd::platform::keyring
