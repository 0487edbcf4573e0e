#include "app/updates/manifest.h"

#include "app/updates/version.h"

namespace zd::updates {
namespace {

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// "YYYY-MM-DD" at the start of an RFC 3339 time; none when the text does not begin with a date.
std::optional<std::string> date_of(std::string_view t) {
  if (t.size() < 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  if (!digits(t.substr(0, 4)) || !digits(t.substr(5, 2)) || !digits(t.substr(8, 2))) return std::nullopt;
  int month = std::stoi(std::string(t.substr(5, 2))), day = std::stoi(std::string(t.substr(8, 2)));
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  if (t.size() > 10 && t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  return std::string(t.substr(0, 10));
}

UpdateError bad(std::string why) { return UpdateError::no_manifest(std::move(why)); }

}  // namespace

std::string_view platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (count++ == n) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

std::expected<std::optional<Offer>, UpdateError> read_manifest(std::string_view text, std::string_view running,
                                                               std::string_view platform) {
  auto doc = parse_strict(text);
  if (!doc) return std::unexpected(bad(doc.error().message));
  if (!doc->is_object()) return std::unexpected(bad("the manifest is not an object"));
  Offer o;
  auto version = json::get_string(*doc, "version");
  if (!version || !parse_version(*version)) return std::unexpected(bad("the manifest has no valid version"));
  o.version = *version;
  o.current = std::string(running);
  if (const Json* n = json::member(*doc, "notes"); n && !n->is_null()) {
    if (!n->is_string()) return std::unexpected(bad("the notes are not text"));
    o.notes = n->get<std::string>();
  }
  if (const Json* d = json::member(*doc, "pub_date"); d && !d->is_null()) {
    if (!d->is_string()) return std::unexpected(bad("the publication date is not text"));
    o.date = date_of(d->get<std::string>());
  }
  const Json* platforms = json::member(*doc, "platforms");
  const Json* entry = platforms && platforms->is_object() ? json::member(*platforms, platform) : nullptr;
  if (!entry || !entry->is_object()) return std::unexpected(bad("the manifest names no archive for this system"));
  auto url = json::get_string(*entry, "url");
  auto sig = json::get_string(*entry, "signature");
  if (!url || !sig || url->empty() || sig->empty())
    return std::unexpected(bad("the archive entry needs a url and a signature"));
  o.url = *url;
  o.signature = *sig;
  if (!is_newer(o.version, running)) return std::optional<Offer>();
  return std::optional<Offer>(std::move(o));
}

OJson found(const Offer& offer) {
  OJson j;
  j["version"] = offer.version;
  j["current"] = offer.current;
  j["notes"] = first_chars(offer.notes, NOTES_MAX_CHARS);
  j["date"] = offer.date ? OJson(*offer.date) : OJson(nullptr);
  return j;
}

}  // namespace zd::updates
