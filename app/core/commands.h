// The command dispatcher: one table from command name to handler. Arguments are checked against
// the table before anything runs; each failure becomes exactly one sentence for the user.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/state.h"
#include "base/json.h"
#include "rt/runtime.h"
#include "shell/shell.h"

namespace zd::commands {

// Answers are ordered JSON: an object reaches the page with its keys in the order they were set.
using Result = std::expected<OJson, std::string>;

// Argument types as they travel in JSON.
enum class Arg {
  Text,
  U16,
  U32,
  U64,
  Unsigned,     // any non-negative integer that fits 64 bits
  Bool,
  Value,        // any JSON value, taken as it is
  TextList,
  OptText,      // text or null/absent
  OptBool,      // bool or null/absent
  OptTextList,  // list of text or null/absent
  Record,       // a JSON object read by the record's own reader
  List,         // a JSON array read by the command
  Channel,      // a byte channel: {"__channel__": id}
};

struct ArgSpec {
  std::string_view key;
  Arg type;
};

// The checked arguments of one call, read by key.
class Args {
 public:
  Args(std::string_view command, Json json) : command_(command), json_(std::move(json)) {}
  // Arguments may carry passphrases, passwords, recovery keys and codes: every text is wiped when
  // the call is done with them.
  ~Args() { wipe_strings(json_); }
  Args(const Args&) = default;
  Args(Args&&) = default;
  Args& operator=(const Args&) = default;
  Args& operator=(Args&&) = default;

  std::string text(std::string_view key) const;
  std::uint16_t u16(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  bool boolean(std::string_view key) const;
  const Json& value(std::string_view key) const;  // null when absent
  std::vector<std::string> texts(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_texts(std::string_view key) const;
  shell::ChannelPtr channel(std::string_view key) const;

  // The shell's invalid-argument sentence, for record readers that refuse a value.
  std::string invalid(std::string_view key, std::string_view reason) const;
  std::string_view command() const { return command_; }

 private:
  friend std::optional<std::string> check_args(std::span<const ArgSpec>, const shell::Call&, Args&);
  std::string_view command_;
  Json json_;
  std::map<std::string, shell::ChannelPtr, std::less<>> channels_;
};

// What a handler may reach besides its arguments.
struct Ctx {
  shell::App* app = nullptr;
  std::shared_ptr<AppState> state;
  std::string window;  // label of the calling window
};

using SyncFn = Result (*)(Ctx&, const Args&);
using AsyncFn = rt::Task<Result> (*)(Ctx, Args);

struct Command {
  std::string_view name;
  SyncFn sync = nullptr;   // exactly one of sync and async is set
  AsyncFn async = nullptr;
  std::vector<ArgSpec> args;
};

// Checks every argument of `out` (the call's arguments, moved there) in table order; the first
// failure is the shell's invalid-argument text.
std::optional<std::string> check_args(std::span<const ArgSpec> specs, const shell::Call& call, Args& out);

// The table of every built command. Defined by app/catalogue.cpp, the one file that names every
// subsystem's handlers, so that this folder needs none of them.
const std::vector<Command>& catalogue();
const Command* find(std::string_view name);

// The shell's command handler. Sync commands answer inside the call on the main thread; async
// ones run as tasks on the runtime. Returns false for a name that is not in the table.
bool command_dispatcher(shell::App& app, shell::Call&& call);
// Runs one command of the table (or of a test's own table) for a call.
void dispatch(const Command& command, shell::App& app, shell::Call&& call);

// A failure value's display text, complete and unchanged.
inline std::string s(const std::string& text) { return text; }
inline std::string s(std::string_view text) { return std::string(text); }
inline std::string s(const char* text) { return text; }
template <class E>
  requires requires(const E& e) { e.text(); }
std::string s(const E& e) {
  return std::string(e.text());
}
template <class E>
  requires requires(E e) { user_text(e); }
std::string s(E e) {
  return std::string(user_text(e));
}

// Runs one operation on the vault under its mutex; "vault not created" when there is none.
// The operation returns a plain value or a std::expected whose error becomes its sentence.
template <class F>
auto with_vault(AppState& st, F&& op) {
  using R = std::invoke_result_t<F, vault::Vault&>;
  if constexpr (requires { typename R::error_type; }) {
    using V = typename R::value_type;
    std::expected<V, std::string> out = std::unexpected(std::string("vault not created"));
    st.vault.with([&](std::shared_ptr<vault::Vault>& v) {
      if (!v) return;
      R r = std::forward<F>(op)(*v);
      if (r)
        if constexpr (std::is_void_v<V>)
          out = {};
        else
          out = std::move(*r);
      else
        out = std::unexpected(s(r.error()));
    });
    return out;
  } else if constexpr (std::is_void_v<R>) {
    std::expected<void, std::string> out = std::unexpected(std::string("vault not created"));
    st.vault.with([&](std::shared_ptr<vault::Vault>& v) {
      if (!v) return;
      std::forward<F>(op)(*v);
      out = {};
    });
    return out;
  } else {
    std::expected<R, std::string> out = std::unexpected(std::string("vault not created"));
    st.vault.with([&](std::shared_ptr<vault::Vault>& v) {
      if (!v) return;
      out = std::forward<F>(op)(*v);
    });
    return out;
  }
}

}  // namespace zd::commands
