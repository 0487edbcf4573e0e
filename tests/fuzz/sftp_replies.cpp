// What an SFTP server answers: one packet body (type, id, fields) read the way the client reads
// STATUS, HANDLE, DATA, NAME, ATTRS and VERSION answers. Whatever arrives, every read stays inside
// the packet, a NAME answer holds no more items than its bytes can carry, every entry made from it
// is one the browser can show, and what decodes in canonical form encodes back to the same bytes.
#include <string>
#include <vector>

#include "ssh/sftp_entry.h"
#include "ssh/sftp_wire.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace zd;
using namespace zd::ssh;
using namespace zd::ssh::sftp;

constexpr std::uint32_t KNOWN_FLAGS = ATTR_SIZE | ATTR_UIDGID | ATTR_PERMISSIONS | ATTR_ACMODTIME;

// The flags as sent, read ahead of the attribute set itself.
std::optional<std::uint32_t> peek_flags(Reader r) { return r.u32(); }

bool same_attrs(const Attrs& a, const Attrs& b) {
  return a.size == b.size && a.uid == b.uid && a.gid == b.gid && a.permissions == b.permissions &&
         a.atime == b.atime && a.mtime == b.mtime;
}

void check_entry(const Entry& e, const Attrs& a, std::string_view longname) {
  ZD_CHECK(e.kind == "dir" || e.kind == "file" || e.kind == "symlink" || e.kind == "other");
  ZD_CHECK(e.mode <= 07777);
  ZD_CHECK(e.perms.size() == 10);
  ZD_CHECK(e.size == a.size.value_or(0));
  ZD_CHECK(e.is_link == (a.type() == TYPE_LINK));
  // Owner names come out of the long name or are the numeric ids: never longer than their source.
  for (const auto* who : {&e.user, &e.group})
    if (*who) ZD_CHECK(!(*who)->empty() && ((*who)->size() <= longname.size() || (*who)->size() <= 10));
  if (safe_entry_name(e.name)) {
    ZD_CHECK(!e.name.empty() && e.name != "." && e.name != "..");
    ZD_CHECK(e.name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView body(data, size);
  Reader r(body);
  auto type = r.u8();
  if (!type) return 0;
  if (*type == FXP_VERSION) {
    auto version = r.u32();
    if (!version) return 0;
    Writer w(FXP_VERSION);
    w.u32(*version);
    // Extension pairs up to the end; a cut pair refuses the whole answer.
    while (!r.at_end()) {
      auto name = r.str();
      auto value = name ? r.str() : std::nullopt;
      if (!value) return 0;
      w.str(*name).str(*value);
    }
    Bytes again = w.finish();
    ZD_CHECK(ByteView(again).subspan(4).size() == size && std::ranges::equal(ByteView(again).subspan(4), body));
    return 0;
  }
  auto id = r.u32();
  if (!id) return 0;
  Writer w(*type);
  w.u32(*id);
  bool canonical = true;  // every field as the encoder would write it
  switch (*type) {
    case FXP_STATUS: {
      auto code = r.u32();
      if (!code) return 0;
      auto msg = r.str();
      ZD_CHECK(!status_text(*code, msg.value_or("")).empty());
      if (!msg) return 0;
      auto lang = r.str();
      if (!lang) return 0;
      w.u32(*code).str(*msg).str(*lang);
      break;
    }
    case FXP_HANDLE: {
      auto h = r.str();
      if (!h) return 0;
      ZD_CHECK(h->size() <= size - 9);
      w.str(*h);
      break;
    }
    case FXP_DATA: {
      auto d = r.view();
      if (!d) return 0;
      ZD_CHECK(d->data() >= data && d->data() + d->size() <= data + size);
      w.bytes(*d);
      break;
    }
    case FXP_ATTRS: {
      auto flags = peek_flags(r);
      auto a = r.attrs();
      if (!a) return 0;
      canonical = (*flags & ~KNOWN_FLAGS) == 0;
      w.attrs(*a);
      break;
    }
    case FXP_NAME: {
      auto count = r.u32();
      if (!count) return 0;
      w.u32(*count);
      std::vector<Entry> entries;
      for (std::uint32_t i = 0; i < *count; ++i) {
        auto name = r.str();
        auto longname = name ? r.str() : std::nullopt;
        auto flags = longname ? peek_flags(r) : std::nullopt;
        auto a = longname ? r.attrs() : std::nullopt;
        if (!a) return 0;
        // Two strings and the flags: twelve bytes an item at least, so a count cannot outrun the packet.
        ZD_CHECK(entries.size() < size / 12);
        canonical = canonical && (*flags & ~KNOWN_FLAGS) == 0;
        w.str(*name).str(*longname).attrs(*a);
        entries.push_back(entry_from(*name, *a, false, *longname));
        check_entry(entries.back(), *a, *longname);
      }
      std::vector<Entry> once = entries;
      list_order(once);
      std::vector<Entry> twice = once;
      list_order(twice);
      ZD_CHECK(once == twice);
      ZD_CHECK(once.size() == entries.size());
      break;
    }
    default:
      return 0;
  }
  Bytes again = w.finish();
  ByteView again_body = ByteView(again).subspan(4);
  // The re-encoded answer reads back to the same fields, and in canonical form is the same bytes.
  if (canonical && r.at_end()) ZD_CHECK(std::ranges::equal(again_body, body));
  Reader back(again_body);
  back.u8();
  back.u32();
  if (*type == FXP_ATTRS) {
    Reader first(body.subspan(5));
    auto a = first.attrs();
    auto b = back.attrs();
    ZD_CHECK(b && same_attrs(*a, *b) && back.at_end());
  }
  return 0;
}
