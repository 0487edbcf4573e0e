#include "import/pattern.h"

#include <algorithm>
#include <unordered_set>

#include "base/unicode.h"

namespace zd::import {
namespace {

constexpr char32_t ANY_ONE = U'?';
constexpr char32_t ANY_RUN = U'*';
constexpr std::size_t WORD_BITS = 64;
// Above this many mask words a piece with "?" is searched position by position: a piece of
// thousands of distinct characters would otherwise need gigabytes of masks.
constexpr std::size_t MASK_WORD_BUDGET = std::size_t{1} << 22;
constexpr std::size_t NPOS = std::u32string_view::npos;

bool same(char32_t p, char32_t c) { return p == ANY_ONE || p == c; }

// Characters of the text; plain ASCII, by far the usual case, is widened without the decoder.
std::u32string wide(std::string_view s) {
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return unicode::decode(s);
  return std::u32string(s.begin(), s.end());
}

}  // namespace

HostPattern::HostPattern(std::string_view pattern) : chars_(wide(pattern)) {
  pieces_.reserve(static_cast<std::size_t>(std::count(chars_.begin(), chars_.end(), ANY_RUN)) + 1);
  // The stars are taken out in place; each one ends a piece.
  Piece current;
  bool has_any = false;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < chars_.size(); ++i) {
    char32_t c = chars_[i];
    if (c == ANY_RUN) {
      wildcard_ = true;
      if (has_any) current.masks = NO_MASKS;
      pieces_.push_back(current);
      current = Piece{static_cast<std::uint32_t>(kept)};
      has_any = false;
      continue;
    }
    if (c == ANY_ONE) wildcard_ = has_any = true;
    chars_[kept++] = c;
    ++current.size;
  }
  if (has_any) current.masks = NO_MASKS;
  pieces_.push_back(current);
  chars_.resize(kept);
  failure_.assign(chars_.size(), 0);
  for (Piece& piece : pieces_) {
    if (piece.masks != PLAIN) {
      prepare_masks(piece);
      continue;
    }
    std::u32string_view s = chars(piece);
    std::uint32_t* f = failure_.data() + piece.begin;
    for (std::size_t i = 1, k = 0; i < s.size(); ++i) {
      while (k > 0 && s[i] != s[k]) k = f[k - 1];
      if (s[i] == s[k]) ++k;
      f[i] = static_cast<std::uint32_t>(k);
    }
  }
}

const std::uint64_t* HostPattern::Masks::row(char32_t c) const {
  std::uint32_t r = 0;
  if (c < ascii.size()) {
    r = ascii[c];
  } else if (auto it = other.find(c); it != other.end()) {
    r = it->second;
  }
  return rows.data() + r * words;
}

void HostPattern::prepare_masks(Piece& piece) {
  std::u32string_view s = chars(piece);
  const std::size_t words = (s.size() + WORD_BITS - 1) / WORD_BITS;
  std::unordered_set<char32_t> distinct(s.begin(), s.end());
  if (distinct.size() * words > MASK_WORD_BUDGET) return;
  Masks built;
  Masks* masks = &built;
  masks->words = words;
  masks->rows.assign(words, 0);
  for (std::size_t j = 0; j < s.size(); ++j)
    if (s[j] == ANY_ONE) masks->rows[j / WORD_BITS] |= std::uint64_t{1} << (j % WORD_BITS);
  for (std::size_t j = 0; j < s.size(); ++j) {
    char32_t c = s[j];
    if (c == ANY_ONE) continue;
    std::uint32_t r = c < masks->ascii.size() ? masks->ascii[c] : 0;
    if (c >= masks->ascii.size())
      if (auto it = masks->other.find(c); it != masks->other.end()) r = it->second;
    if (r == 0) {
      r = static_cast<std::uint32_t>(masks->rows.size() / words);
      std::vector<std::uint64_t> any_row(masks->rows.begin(),
                                         masks->rows.begin() + static_cast<std::ptrdiff_t>(words));
      masks->rows.insert(masks->rows.end(), any_row.begin(), any_row.end());
      if (c < masks->ascii.size())
        masks->ascii[c] = r;
      else
        masks->other.emplace(c, r);
    }
    masks->rows[r * words + j / WORD_BITS] |= std::uint64_t{1} << (j % WORD_BITS);
  }
  piece.masks = static_cast<std::int32_t>(masks_.size());
  masks_.push_back(std::move(built));
}

bool HostPattern::matches_at(const Piece& p, std::u32string_view text, std::size_t at) const {
  std::u32string_view s = chars(p);
  for (std::size_t j = 0; j < s.size(); ++j)
    if (!same(s[j], text[at + j])) return false;
  return true;
}

std::size_t HostPattern::find(const Piece& p, std::u32string_view text, std::size_t from,
                              std::size_t to) const {
  if (to < from || to - from < p.size) return NPOS;
  if (p.size == 0) return from;
  if (p.masks == PLAIN) return find_plain(p, text, from, to);
  return p.masks >= 0 ? find_masked(p, text, from, to) : find_slow(p, text, from, to);
}

// Knuth-Morris-Pratt: every text character is looked at a bounded number of times.
std::size_t HostPattern::find_plain(const Piece& p, std::u32string_view text, std::size_t from,
                                    std::size_t to) const {
  std::u32string_view s = chars(p);
  const std::uint32_t* f = failure_.data() + p.begin;
  for (std::size_t i = from, k = 0; i < to; ++i) {
    while (k > 0 && text[i] != s[k]) k = f[k - 1];
    if (text[i] == s[k]) ++k;
    if (k == s.size()) return i + 1 - s.size();
  }
  return NPOS;
}

// Shift-And over words of 64 positions: bit j of the state says the last j+1 characters match the
// piece's first j+1.
std::size_t HostPattern::find_masked(const Piece& p, std::u32string_view text, std::size_t from,
                                     std::size_t to) const {
  const Masks& masks = masks_[static_cast<std::size_t>(p.masks)];
  const std::size_t m = p.size;
  const std::size_t words = masks.words;
  const std::size_t last_word = (m - 1) / WORD_BITS;
  const std::uint64_t last_bit = std::uint64_t{1} << ((m - 1) % WORD_BITS);
  std::uint64_t one_word = 0;
  std::vector<std::uint64_t> many;
  if (words > 1) many.assign(words, 0);
  std::uint64_t* state = words > 1 ? many.data() : &one_word;
  for (std::size_t i = from; i < to; ++i) {
    const std::uint64_t* mask = masks.row(text[i]);
    std::uint64_t carry = 1;  // a match may start at every position
    for (std::size_t w = 0; w < words; ++w) {
      std::uint64_t next_carry = state[w] >> (WORD_BITS - 1);
      state[w] = ((state[w] << 1) | carry) & mask[w];
      carry = next_carry;
    }
    if (state[last_word] & last_bit) return i + 1 - m;
  }
  return NPOS;
}

std::size_t HostPattern::find_slow(const Piece& p, std::u32string_view text, std::size_t from,
                                   std::size_t to) const {
  for (std::size_t at = from; at + p.size <= to; ++at)
    if (matches_at(p, text, at)) return at;
  return NPOS;
}

bool HostPattern::matches(std::string_view text) const { return matches(wide(text)); }

bool HostPattern::matches(std::u32string_view text) const {
  const std::size_t n = text.size();
  if (pieces_.size() == 1) return n == pieces_[0].size && matches_at(pieces_[0], text, 0);
  if (n < chars_.size()) return false;
  // The first piece sits at the start and the last at the end; the ones between are placed
  // leftmost in what is left, which finds a match whenever there is one.
  const Piece& head = pieces_.front();
  const Piece& tail = pieces_.back();
  if (!matches_at(head, text, 0) || !matches_at(tail, text, n - tail.size)) return false;
  std::size_t at = head.size;
  const std::size_t end = n - tail.size;
  for (std::size_t i = 1; i + 1 < pieces_.size(); ++i) {
    std::size_t found = find(pieces_[i], text, at, end);
    if (found == NPOS) return false;
    at = found + pieces_[i].size;
  }
  return true;
}

bool host_match(std::string_view pattern, std::string_view text) {
  return HostPattern(pattern).matches(text);
}

}  // namespace zd::import
