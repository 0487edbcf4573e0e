#include "helper/record.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <limits>

#include "base/fsutil.h"
#include "base/json.h"

namespace zd::helper {
namespace fs = std::filesystem;

// The record is a few hundred bytes; a file larger than this is not one.
constexpr std::uintmax_t RECORD_LIMIT_BYTES = 65'536;

std::expected<PreLogin, std::string> read_prelogin(std::string_view bytes) {
  auto doc = parse_strict_secret(bytes);
  if (!doc) return std::unexpected(doc.error().message);
  auto fail = [&](std::string why) {
    wipe_strings(*doc);
    return std::unexpected(std::move(why));
  };
  if (!doc->is_object()) return fail("not an object");
  PreLogin r;
  auto uid = json::get_u32(*doc, "owner_uid");
  if (!uid) return fail("missing or invalid field `owner_uid`");
  r.owner_uid = *uid;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"user_dir", &r.user_dir},
                          {"name", &r.name},
                          {"server", &r.server}}) {
    auto t = json::get_string(*doc, key);
    if (!t) return fail(std::string("missing or invalid field `") + key + "`");
    *out = std::move(*t);
  }
  auto it = doc->find("totp");
  if (it == doc->end() || !it->is_string()) return fail("missing or invalid field `totp`");
  r.totp = Secret::take(std::move(it->get_ref<std::string&>()));
  wipe_strings(*doc);
  return r;
}

std::optional<PreLogin> load_prelogin(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec || size > RECORD_LIMIT_BYTES) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  bytes.assign(std::istreambuf_iterator<char>(in), {});
  auto r = read_prelogin(bytes);
  wipe(bytes);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::expected<void, std::string> write_prelogin(const fs::path& file, const PreLogin& r) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  if (::chmod(file.parent_path().c_str(), 0700) != 0) return std::unexpected(os_error_text(errno));
  Json totp = std::string(r.totp.reveal_text());
  // Key order matters to readers of the file; the writer composes the object by hand.
  std::string text = "{\"owner_uid\":" + std::to_string(r.owner_uid) + ",\"user_dir\":" + Json(r.user_dir).dump() +
                     ",\"name\":" + Json(r.name).dump() + ",\"server\":" + Json(r.server).dump() + ",\"totp\":";
  std::string secret = dump_exact(totp);
  wipe_strings(totp);
  Secret out = Secret::take(std::move(text));
  out.append(as_bytes(secret));
  wipe(secret);
  out.append(as_bytes("}"));
  return write_secret_file(file, out.reveal());
}

}  // namespace zd::helper
