// A peer's words (a server's reply or printed line, a device's name) as a sentence of ours shows
// them: whatever the peer sent, they cannot move, hide or end the words of ours around them.
#pragma once
#include <string>
#include <string_view>

namespace zd {

enum class Controls { Drop, AsSpace };
enum class Marks { Straight, Curly };

// Invalid UTF-8 becomes U+FFFD; control characters (C0, DEL, C1) are dropped, or each becomes a
// space (a reply's line breaks keep its words apart); the characters shown as nothing that reorder,
// hide or split what a reader sees (bidi controls, default-ignorable characters, line and paragraph
// separators, annotation marks) are dropped. At most max_chars characters are kept.
std::string shown_words(std::string_view words, std::size_t max_chars, Controls controls = Controls::Drop);

// shown_words between the quote marks of a sentence: "…" or “…”. Quote marks of its own are written
// \x22, \u201c and \u201d, so that the quote ends only where the sentence ends it.
std::string quoted_words(std::string_view words, Marks marks = Marks::Straight);

}  // namespace zd
