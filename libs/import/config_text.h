// The lexical rules of a client configuration: lines, white space (the Unicode White_Space set)
// and the split of a line into keyword and value.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zd::import {

// The lines of `text`, split at line feeds, each without a carriage return before its line feed;
// a final line feed does not start another line. `text` must be valid UTF-8.
std::vector<std::string_view> split_lines(std::string_view text);
// White space removed at both ends, or at the start only.
std::string_view trim_white(std::string_view s);
std::string_view trim_white_start(std::string_view s);
// The white-space-separated words.
std::vector<std::string_view> split_white(std::string_view s);
// Every double quote removed from both ends.
std::string_view trim_quotes(std::string_view s);
// Arguments as OpenSSH splits them: at white space, except inside double or single quotes; a
// backslash keeps the quote or backslash after it, and outside quotes a blank; a word that starts
// with an unquoted "#" ends the line. An unclosed quote runs to the end.
std::vector<std::string> split_args(std::string_view s);
// ASCII letters lower-cased, everything else unchanged.
std::string ascii_lower(std::string_view s);

// One trimmed line split into its lower-cased keyword and its value: the keyword ends at the
// first white space or "="; the value drops leading white space and "=", surrounding white space,
// then surrounding double quotes.
std::pair<std::string, std::string> split_kv(std::string_view line);
// The keyword as written and the rest of the line after the separating white space and "=", with
// its quotes, trailing blanks and comments as they stand.
std::pair<std::string_view, std::string_view> split_keyword(std::string_view line);

// Lines [first, end) of a combined configuration text (see `split_lines`) that came from one
// included file, spliced in where its Include line stood.
struct IncludedLines {
  std::size_t first = 0, end = 0;
};

}  // namespace zd::import
