// The Telnet codec: server bytes give the same data, answers and option state whether they arrive
// whole or cut anywhere; the user's input survives encoding and decoding unchanged; a window-size
// report is a subnegotiation that shows nothing and asks nothing.
#include <vector>

#include "term/telnet_codec.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace zd;
using namespace zd::term::telnet;

bool same_options(const Codec& a, const Codec& b) {
  for (int opt = 0; opt < 256; ++opt)
    if (a.local(static_cast<std::uint8_t>(opt)) != b.local(static_cast<std::uint8_t>(opt)) ||
        a.remote(static_cast<std::uint8_t>(opt)) != b.remote(static_cast<std::uint8_t>(opt)))
      return false;
  return true;
}

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint8_t step = in.byte();  // pieces of 1 to 256 bytes, cut points varying with the input
  auto u16 = [&in] {
    std::uint16_t high = in.byte();
    return static_cast<std::uint16_t>(high << 8 | in.byte());
  };
  std::uint16_t cols = u16();
  std::uint16_t rows = u16();
  ByteView bytes = in.rest();

  Codec whole(cols, rows), pieces(cols, rows);
  Decoded all = whole.decode(bytes);
  Decoded parts;
  std::size_t at = 0, n = std::size_t{step} + 1;
  while (at < bytes.size()) {
    std::size_t len = std::min(n, bytes.size() - at);
    Decoded d = pieces.decode(bytes.subspan(at, len));
    append(parts.data, d.data);
    append(parts.answers, d.answers);
    at += len;
    n = n % 7 + 1 + (bytes[at - 1] & 3);  // varies the next cut
  }
  ZD_CHECK(all.data == parts.data && all.answers == parts.answers && same_options(whole, pieces));
  ZD_CHECK(all.data.size() <= bytes.size());

  Codec fresh(cols, rows);
  Decoded echoed = fresh.decode(encode(bytes));
  ZD_CHECK(echoed.data == Bytes(bytes.begin(), bytes.end()) && echoed.answers.empty());
  (void)local_echo(bytes);

  whole.set_size(rows, cols);
  Codec peer(cols, rows);
  Decoded report = peer.decode(whole.naws_report());
  ZD_CHECK(report.data.empty() && report.answers.empty());
  return 0;
}
