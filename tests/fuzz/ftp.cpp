// What an FTP server sends: Telnet commands and reply lines, passive-mode answers, 257 paths and listing bodies (MLSD
// and LIST in Unix and DOS form). Whatever arrives, the readers give an answer or refuse, and every
// listing entry is one the browser can show: a real name, a known kind, twelve permission bits at
// most, the browser's order.
#include <string>
#include <vector>

#include "ftp/conn.h"
#include "ftp/listing.h"
#include "ftp/reply.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace zd;
using namespace zd::ftp;

void check_entries(const std::vector<Entry>& list) {
  bool files_started = false;
  for (const auto& e : list) {
    ZD_CHECK(!e.name.empty() && e.name != "." && e.name != "..");
    ZD_CHECK(e.kind == "dir" || e.kind == "file" || e.kind == "symlink" || e.kind == "other");
    ZD_CHECK(e.mode <= 07777);
    ZD_CHECK(e.perms.empty() || e.perms.size() == 10);
    ZD_CHECK(e.is_link == (e.kind == "symlink"));
    if (e.kind != "dir") files_started = true;
    ZD_CHECK(!(files_started && e.kind == "dir"));
  }
  std::vector<Entry> again = list;
  list_order(again);
  ZD_CHECK(again == list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint8_t mode = in.byte();
  std::string_view text = in.rest_text();
  const std::time_t now = 1718452800;
  switch (mode % 4) {
    case 0: {  // replies, one line after another
      // The Telnet layer under them gives the same text whole or a byte at a time.
      TelnetIn whole, split;
      std::string t1, a1, t2, a2;
      bool ok1 = whole.feed(text, t1, a1), ok2 = true;
      for (std::size_t i = 0; ok2 && i < text.size(); ++i) ok2 = split.feed(text.substr(i, 1), t2, a2);
      ZD_CHECK(ok1 == ok2);
      ZD_CHECK(!ok1 || (t1 == t2 && a1 == a2 && t1.size() <= text.size()));
      ReplyReader r;
      std::size_t lines = 0;
      while (!text.empty()) {
        std::size_t nl = text.find('\n');
        auto step = r.add(text.substr(0, nl));
        ++lines;
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (step == ReplyReader::Step::Bad) break;
        if (step == ReplyReader::Step::Done) {
          ZD_CHECK(r.reply().code >= 100 && r.reply().code <= 599);
          ZD_CHECK(r.reply().lines.size() == lines);
          (void)r.reply().text();
          (void)refused(r.reply()).text();
          break;
        }
      }
      break;
    }
    case 1: {  // passive answers and quoted paths
      if (auto p = epsv_port(text)) ZD_CHECK(*p != 0);
      if (auto p = pasv_port(text)) ZD_CHECK(*p != 0);
      std::string path = quoted_path(text);
      ZD_CHECK(path.size() <= text.size());
      break;
    }
    case 2: check_entries(parse_listing(text, true, now)); break;
    default: {
      auto list = parse_listing(text, false, now);
      check_entries(list);
      // Line by line gives the same entries as the whole body.
      std::size_t one_by_one = 0;
      std::string_view body = text;
      while (!body.empty()) {
        std::size_t nl = body.find('\n');
        one_by_one += parse_listing(body.substr(0, nl), false, now).size();
        body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
      }
      ZD_CHECK(one_by_one == list.size());
      break;
    }
  }
  return 0;
}
