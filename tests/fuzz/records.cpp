// The readers of saved items (connections, groups, macros, authentications, serial settings, usage
// counts, layouts, and the device records other computers of the account sync here) over any JSON
// text. The first byte picks the reader; whatever it accepts it writes
// back in a form that reads again to the same value, and the interface's copy of a connection
// carries no secret.
#include "app/records/groups.h"
#include "app/records/sessions.h"
#include "app/records/workspaces.h"
#include "app/remote/devices.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace zd;

// Reads, writes, reads again: the second writing equals the first.
template <class Rec>
void round_trip(const Json& doc) {
  auto rec = Rec::from_json(doc);
  if (!rec) return;
  Json first = rec->to_json();
  auto again = Rec::from_json(first);
  ZD_CHECK(again.has_value());
  ZD_CHECK(again->to_json() == first);
}

void session(const Json& doc) {
  round_trip<SessionRec>(doc);
  auto rec = SessionRec::from_json(doc);
  if (!rec) return;
  commands::UsageMap usage{{rec->id, {7, 3}}};
  Json view = commands::session_view(*rec, usage);
  ZD_CHECK(view["auth"].is_object() && !view["auth"].contains("password") && !view["auth"].contains("passphrase"));
  ZD_CHECK(view["uses"] == 3);
}

void auth(const Json& doc) {
  auto a = records::read_auth(doc);
  if (!a) return;
  Json first = records::auth_json(*a);
  auto again = records::read_auth(first);
  ZD_CHECK(again && records::same_auth(*a, *again) && records::auth_json(*again) == first);
}

void serial(const Json& doc) {
  auto s = records::SerialSettings::from_json(doc);
  if (!s) return;
  auto again = records::SerialSettings::parse(s->to_json().dump());
  ZD_CHECK(again && again->to_json() == s->to_json());
}

void usage(std::string_view text) {
  auto u = commands::parse_usage(text);
  if (u.empty()) return;
  auto again = commands::parse_usage(commands::write_usage(u));
  ZD_CHECK(commands::write_usage(again) == commands::write_usage(u));
}

// Object or list, a record that reads is written as the object of its eight keys, which reads again
// to the same record.
void device(const Json& doc) {
  auto rec = remote::read_device_record(doc);
  if (!rec) return;
  Json first = Json(remote::to_json(*rec));
  ZD_CHECK(first.is_object() && first.size() == 8);
  auto again = remote::read_device_record(first);
  ZD_CHECK(again && *again == *rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint8_t which = in.byte() % 8;
  std::string_view text = in.rest_text();
  if (which == 5) {
    usage(text);
    return 0;
  }
  auto doc = parse_strict(text);
  if (!doc) return 0;
  switch (which) {
    case 0: session(*doc); break;
    case 1: round_trip<GroupRec>(*doc); break;
    case 2: round_trip<MacroRec>(*doc); break;
    case 3: auth(*doc); break;
    case 4: serial(*doc); break;
    case 7: device(*doc); break;
    default:
      if (workspaces::check_layout(*doc)) ZD_CHECK(workspaces::compact(*doc)->size() <= workspaces::LAYOUT_MAX_BYTES);
      break;
  }
  return 0;
}
