// Host patterns of an OpenSSH client configuration: "*" stands for any run of characters (also
// none), "?" for exactly one, everything else for itself, letter case included. Patterns come from
// files the user did not necessarily write, so matching never backtracks: the pieces between stars
// are placed leftmost, one after the other, each found by a linear search.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zd::import {

// A pattern prepared once for matching many texts. A pattern of a file holds three allocations
// whatever its number of stars: large files of patterns stay cheap to prepare.
class HostPattern {
 public:
  explicit HostPattern(std::string_view pattern);
  bool matches(std::string_view text) const;
  bool matches(std::u32string_view text) const;
  bool has_wildcard() const { return wildcard_; }

 private:
  // Bit-parallel search for a piece with "?": one mask of positions per character of the piece,
  // plus the mask of the "?" positions, which every character matches.
  struct Masks {
    std::size_t words = 0;
    std::vector<std::uint64_t> rows;         // row 0: the "?" positions; then one row per character
    std::array<std::uint32_t, 128> ascii{};  // row of an ASCII character (0: not in the piece)
    std::unordered_map<char32_t, std::uint32_t> other;
    const std::uint64_t* row(char32_t c) const;
  };
  // One run of characters between stars.
  struct Piece {
    std::uint32_t begin = 0, size = 0;  // in chars_
    // A piece with "?": its entry in masks_, or NO_MASKS when it is searched position by position.
    std::int32_t masks = PLAIN;
  };
  static constexpr std::int32_t PLAIN = -1;
  static constexpr std::int32_t NO_MASKS = -2;

  std::u32string_view chars(const Piece& p) const {
    return std::u32string_view(chars_).substr(p.begin, p.size);
  }
  bool matches_at(const Piece& p, std::u32string_view text, std::size_t at) const;
  // The first position in [from, to) at which the piece fits entirely inside [from, to), or npos.
  std::size_t find(const Piece& p, std::u32string_view text, std::size_t from, std::size_t to) const;
  std::size_t find_plain(const Piece& p, std::u32string_view text, std::size_t from, std::size_t to) const;
  std::size_t find_masked(const Piece& p, std::u32string_view text, std::size_t from, std::size_t to) const;
  std::size_t find_slow(const Piece& p, std::u32string_view text, std::size_t from, std::size_t to) const;
  void prepare_masks(Piece& p);

  std::u32string chars_;                // the pattern without its stars
  std::vector<Piece> pieces_;           // one when there is no star
  std::vector<std::uint32_t> failure_;  // prefix function of each piece without "?", at its begin
  std::vector<Masks> masks_;
  bool wildcard_ = false;
};

// Whether `text` matches `pattern`.
bool host_match(std::string_view pattern, std::string_view text);

}  // namespace zd::import
