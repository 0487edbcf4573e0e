// A peer's words (a server's reply or printed line, a device's name) as a sentence of ours shows
// them: whatever the peer sent, they cannot move, hide or end the words of ours around them.
#pragma once
#include <string>
#include <string_view>

namespace zd {

enum class Controls { Drop, AsSpace };
enum class Marks { Straight, Curly };

// The characters shown as nothing that reorder, hide or split what a reader sees: bidi controls,
// default-ignorable characters, line and paragraph separators, annotation marks.
bool drawn_as_nothing(char32_t c);

// A character written out: \xhh below U+0080, else \uhhhh (or \Uhhhhhhhh).
std::string escaped(char32_t c);

// Invalid UTF-8 becomes U+FFFD; control characters (C0, DEL, C1) are dropped, or each becomes a
// space (a reply's line breaks keep its words apart); the characters shown as nothing that reorder,
// hide or split what a reader sees (bidi controls, default-ignorable characters, line and paragraph
// separators, annotation marks) are dropped. At most max_chars characters are kept.
std::string shown_words(std::string_view words, std::size_t max_chars, Controls controls = Controls::Drop);

// shown_words between the quote marks of a sentence: "…" or “…”, at most QUOTED_MAX_CHARS of them.
// Its own quote marks, and every mark drawn like one (″ ＂ „ 〞…), are written as escapes (\x22,
// \u201c, \u2033…), so that the quote ends only where the sentence ends it.
constexpr std::size_t QUOTED_MAX_CHARS = 400;
std::string quoted_words(std::string_view words, Marks marks = Marks::Straight);

}  // namespace zd
