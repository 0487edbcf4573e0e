#include "remote/inbox_reader.h"

#include "base/json.h"

namespace zd::remote {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of one complete JSON string token, read by the strict reader (escapes, UTF-8, controls).
std::optional<std::string> string_of(const std::string& token) {
  auto v = parse_strict(token);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

bool InboxReader::fail(std::string why) {
  if (!problem_) problem_ = std::move(why);
  return false;
}

bool InboxReader::spend(std::size_t n) {
  other_bytes_ += n;
  return other_bytes_ <= INBOX_OTHER_LIMIT_BYTES || fail("the reply holds too much besides its messages");
}

bool InboxReader::feed(std::string_view piece) {
  if (problem_) return false;
  for (char c : piece)
    if (!step(c)) return false;
  return true;
}

std::optional<std::string> InboxReader::finish() {
  if (problem_) return problem_;
  if (at_ != At::Done)
    fail("the reply ended early");
  else if (!messages_)
    fail("missing field `messages`");
  return problem_;
}

// Follows the texts inside a value whose extent alone is read: true while `c` is part of one.
bool InboxReader::in_text(char c) {
  if (!in_string_) return in_string_ = c == '"';
  if (escape_)
    escape_ = false;
  else if (c == '\\')
    escape_ = true;
  else if (c == '"')
    in_string_ = false;
  return true;
}

bool InboxReader::skip_container(char c) {
  if (in_text(c)) return true;
  if (c == '{' || c == '[') {
    open_ += c;
  } else if (c == '}' || c == ']') {
    if (open_.empty() || open_.back() != (c == '}' ? '{' : '[')) return fail("a bracket does not match");
    open_.pop_back();
    if (open_.empty()) at_ = At::AfterValue;
  }
  return true;
}

// A text or a bare word of another key, ended by its quote or by the character after it.
bool InboxReader::end_other() {
  auto v = parse_strict(buf_);
  buf_.clear();
  if (!v) return fail(v.error().message);
  at_ = At::AfterValue;
  return true;
}

bool InboxReader::step(char c) {
  switch (at_) {
    case At::Start:
      if (blank(c)) return true;
      if (c != '{') return fail("the reply is not an object");
      at_ = At::KeyOrEnd;
      return true;
    case At::KeyOrEnd:
    case At::Key:
      if (blank(c)) return true;
      if (c == '}' && at_ == At::KeyOrEnd) {
        at_ = At::Done;
        return true;
      }
      if (c != '"') return fail("a key was expected");
      buf_ = "\"";
      escape_ = false;
      at_ = At::InKey;
      return spend(1);
    case At::InKey: {
      if (!spend(1)) return false;
      buf_ += c;
      if (escape_) {
        escape_ = false;
        return true;
      }
      if (c == '\\') escape_ = true;
      if (c != '"') return true;
      auto key = string_of(buf_);
      buf_.clear();
      if (!key) return fail("a key does not read");
      if (!keys_.insert(*key).second) return fail("the key `" + *key + "` is given twice");
      key_ = std::move(*key);
      at_ = At::Colon;
      return true;
    }
    case At::Colon:
      if (blank(c)) return true;
      if (c != ':') return fail("a colon was expected");
      at_ = key_ == "messages" ? At::ArrayStart : At::Value;
      return true;
    case At::ArrayStart:
      if (blank(c)) return true;
      if (c != '[') return fail("`messages` is not an array");
      messages_ = true;
      at_ = At::ElemOrEnd;
      return true;
    case At::ElemOrEnd:
    case At::Elem:
      if (blank(c)) return true;
      if (c == ']' && at_ == At::ElemOrEnd) {
        at_ = At::AfterValue;
        return true;
      }
      if (c == ',' || c == ']' || c == '}') return fail("a message was expected");
      if (c != '"') {
        depth_ = 0;
        in_string_ = false;
        escape_ = false;
        at_ = At::InJunk;
        return step(c);
      }
      buf_ = "\"";
      escape_ = false;
      oversized_ = false;
      at_ = At::InElem;
      return true;
    case At::InElem: {
      if (!oversized_) buf_ += c;
      bool closing = !escape_ && c == '"';
      escape_ = !escape_ && c == '\\';
      if (!closing) {
        // Passed over: only where it ends is still of interest.
        if (!oversized_ && buf_.size() > MESSAGE_LIMIT_BYTES + 2) {
          oversized_ = true;
          std::string().swap(buf_);
        }
        return true;
      }
      at_ = At::AfterElem;
      if (oversized_) {
        ++skipped_;
        return true;
      }
      auto text = string_of(buf_);
      std::string().swap(buf_);
      if (!text) {
        ++skipped_;
        return true;
      }
      each_(std::move(*text));
      return true;
    }
    case At::InJunk:
      // Only where the entry ends matters: nothing of it is held.
      if (in_text(c)) return true;
      if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && depth_ > 0) {
        --depth_;
      } else if (depth_ == 0 && (c == ',' || c == ']' || c == '}')) {
        ++skipped_;
        at_ = At::AfterElem;
        return step(c);
      }
      return true;
    case At::AfterElem:
      if (blank(c)) return true;
      if (c == ',')
        at_ = At::Elem;
      else if (c == ']')
        at_ = At::AfterValue;
      else
        return fail("a comma or the end of `messages` was expected");
      return true;
    case At::Value:
      if (blank(c)) return true;
      buf_.clear();
      open_.clear();
      in_string_ = false;
      escape_ = false;
      at_ = At::InOther;
      [[fallthrough]];
    case At::InOther: {
      // An object or array is passed over by its extent, never parsed: a deep one would cost a
      // parser's recursion, and nothing of it is used.
      if (!open_.empty() || (buf_.empty() && (c == '{' || c == '['))) return spend(1) && skip_container(c);
      // A text or a bare word: short, read strictly, a bracket in it included.
      bool text = in_text(c);
      if (!text && (c == ',' || c == '}' || c == ']' || blank(c))) {
        if (!end_other()) return false;
        return step(c);
      }
      if (!spend(1)) return false;
      buf_ += c;
      if (text && !in_string_ && buf_.size() > 1) return end_other();
      return true;
    }
    case At::AfterValue:
      if (blank(c)) return true;
      if (c == ',')
        at_ = At::Key;
      else if (c == '}')
        at_ = At::Done;
      else
        return fail("a comma or the end of the object was expected");
      return true;
    case At::Done:
      if (blank(c)) return true;
      return fail("something follows the reply");
  }
  return fail("unreachable");
}

}  // namespace zd::remote
