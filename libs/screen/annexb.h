// Length-prefixed (AVCC) H.264 access units turned into the Annex B byte stream the RTP payloader
// takes, with the parameter sets put in front of every IDR access unit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace zd::screen {

using Bytes = std::vector<std::uint8_t>;

// The NAL units of an AVCC buffer as (start, length); a zero or overrunning length ends the split.
std::vector<std::pair<std::size_t, std::size_t>> avcc_units(std::span<const std::uint8_t> buf, std::size_t len_size);

struct AnnexB {
  Bytes bytes;
  bool key = false;
};

AnnexB to_annexb(std::span<const std::uint8_t> buf, std::size_t len_size, const std::vector<Bytes>& param_sets);

}  // namespace zd::screen
