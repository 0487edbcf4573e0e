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
// Arguments as OpenSSH splits them: at white space, except inside double or single quotes, and a
// backslash keeps the quote, backslash or blank after it. An unclosed quote runs to the end.
std::vector<std::string> split_args(std::string_view s);
// ASCII letters lower-cased, everything else unchanged.
std::string ascii_lower(std::string_view s);

// One trimmed line split into its lower-cased keyword and its value: the keyword ends at the
// first white space or "="; the value drops leading white space and "=", surrounding white space,
// then surrounding double quotes.
std::pair<std::string, std::string> split_kv(std::string_view line);

}  // namespace zd::import
