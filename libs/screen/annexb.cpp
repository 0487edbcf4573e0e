#include "screen/annexb.h"

namespace zd::screen {

namespace {
constexpr std::uint8_t START[4] = {0, 0, 0, 1};
constexpr std::uint8_t NAL_IDR = 5;
}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> avcc_units(std::span<const std::uint8_t> buf, std::size_t n) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const std::size_t L = buf.size();
  if (n == 0 || n > L || n > 8) return out;
  std::size_t b = 0, a = n;
  for (;;) {
    std::uint64_t len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | buf[b + i];
    if (len == 0 || len > L - a) break;
    out.emplace_back(a, static_cast<std::size_t>(len));
    b = a + len;
    a = b + n;
    if (a > L) break;
  }
  return out;
}

AnnexB to_annexb(std::span<const std::uint8_t> buf, std::size_t len_size, const std::vector<Bytes>& param_sets) {
  auto units = avcc_units(buf, len_size);
  AnnexB out;
  for (auto [a, l] : units)
    if (l > 0 && (buf[a] & 0x1F) == NAL_IDR) out.key = true;
  out.bytes.reserve(buf.size() + 64);
  auto put = [&](const std::uint8_t* p, std::size_t l) {
    out.bytes.insert(out.bytes.end(), START, START + 4);
    out.bytes.insert(out.bytes.end(), p, p + l);
  };
  if (out.key)
    for (const Bytes& ps : param_sets) put(ps.data(), ps.size());
  for (auto [a, l] : units) put(buf.data() + a, l);
  return out;
}

}  // namespace zd::screen
