// Reads an inbox reply ({"messages": [texts]}) while it arrives, so that a reply of any size costs
// bounded memory: each text of "messages" is handed on as soon as it is complete, and one longer
// than MESSAGE_LIMIT_BYTES is passed over whole without being held. So is an entry that is no
// readable text (another value, a lone surrogate escape): anyone may send this computer messages,
// and one entry must not cost the others the meeting point handed over with it. The reply's other
// keys are read within a small budget of their own: an object or array among their values is passed
// over by its extent (its brackets must match), never parsed, however deep; a text or bare word is
// read strictly. Everything else is read as strictly as any other reply (a key given twice, a
// missing or mistyped "messages", anything after the object: not an inbox reply).
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace zd::remote {

// One sealed message as Base64 text; an offer with its session description is a few kilobytes.
constexpr std::size_t MESSAGE_LIMIT_BYTES = 64 * 1024;
// Keys, and the values of keys other than "messages", taken together.
constexpr std::size_t INBOX_OTHER_LIMIT_BYTES = 64 * 1024;

class InboxReader {
 public:
  using Each = std::function<void(std::string text)>;
  explicit InboxReader(Each each) : each_(std::move(each)) {}

  // False once the reply cannot be an inbox reply any more; problem() says why.
  bool feed(std::string_view piece);
  // At the end of the body: why it is not a complete inbox reply, or nothing.
  std::optional<std::string> finish();
  const std::optional<std::string>& problem() const { return problem_; }
  // Entries passed over: too long, or no readable text.
  std::size_t skipped() const { return skipped_; }

 private:
  enum class At {
    Start,
    KeyOrEnd,
    Key,
    InKey,
    Colon,
    Value,
    ArrayStart,
    ElemOrEnd,
    Elem,
    InElem,
    InJunk,
    AfterElem,
    InOther,
    AfterValue,
    Done
  };
  bool step(char c);
  bool fail(std::string why);
  bool spend(std::size_t n);
  bool end_other();
  bool skip_container(char c);
  bool in_text(char c);

  Each each_;
  At at_ = At::Start;
  std::string buf_;  // the token being read, quotes included
  bool escape_ = false, in_string_ = false, oversized_ = false;
  std::size_t depth_ = 0;
  std::string open_;  // the brackets open in another key's value, bounded by the budget
  std::string key_;
  std::set<std::string> keys_;
  bool messages_ = false;
  std::size_t other_bytes_ = 0;
  std::size_t skipped_ = 0;
  std::optional<std::string> problem_;
};

}  // namespace zd::remote
