#include "app/core/commands.h"

#include <cstdio>
#include <limits>
#include <unordered_map>

#include "app/core/own_reports.h"

namespace zd::commands {
namespace {

const char* type_name(Arg t) {
  switch (t) {
    case Arg::Text: return "a string";
    case Arg::U16: return "an integer from 0 to 65535";
    case Arg::U32: return "an integer from 0 to 4294967295";
    case Arg::U64:
    case Arg::Unsigned: return "a non-negative integer";
    case Arg::Bool: return "a boolean";
    case Arg::Value: return "a value";
    case Arg::TextList: return "a list of strings";
    case Arg::OptText: return "a string or null";
    case Arg::OptBool: return "a boolean or null";
    case Arg::OptTextList: return "a list of strings or null";
    case Arg::Record: return "an object";
    case Arg::List: return "a list";
    case Arg::Channel: return "a channel";
  }
  return "a value";
}

bool is_text_list(const Json& v) {
  if (!v.is_array()) return false;
  for (const auto& e : v)
    if (!e.is_string()) return false;
  return true;
}

// Whether `v` (never absent here) has the JSON shape of `t`.
bool shape_ok(Arg t, const Json& v) {
  switch (t) {
    case Arg::Text: return v.is_string();
    case Arg::U16: return json::as_unsigned(v, std::numeric_limits<std::uint16_t>::max()).has_value();
    case Arg::U32: return json::as_unsigned(v, std::numeric_limits<std::uint32_t>::max()).has_value();
    case Arg::U64:
    case Arg::Unsigned: return json::as_unsigned(v, std::numeric_limits<std::uint64_t>::max()).has_value();
    case Arg::Bool: return v.is_boolean();
    case Arg::Value: return true;
    case Arg::TextList: return is_text_list(v);
    case Arg::OptText: return v.is_null() || v.is_string();
    case Arg::OptBool: return v.is_null() || v.is_boolean();
    case Arg::OptTextList: return v.is_null() || is_text_list(v);
    case Arg::Record: return v.is_object();
    case Arg::List: return v.is_array();
    case Arg::Channel: return v.is_object() && json::get_u64(v, "__channel__").has_value();
  }
  return false;
}

bool optional_type(Arg t) { return t == Arg::OptText || t == Arg::OptBool || t == Arg::OptTextList; }

const Json& null_json() {
  static const Json n;
  return n;
}

}  // namespace

std::optional<std::string> check_args(std::span<const ArgSpec> specs, const shell::Call& call, Args& out) {
  const Json& args = out.json_.is_object() ? out.json_ : null_json();
  for (const ArgSpec& spec : specs) {
    const Json* v = json::member(args, spec.key);
    if (!v) {
      if (optional_type(spec.type)) continue;
      return shell::invalid_args_text(call.name, spec.key, "missing required key " + std::string(spec.key));
    }
    if (!shape_ok(spec.type, *v))
      return shell::invalid_args_text(call.name, spec.key,
                                      "invalid type: expected " + std::string(type_name(spec.type)));
    if (spec.type == Arg::Channel) {
      auto ch = call.channel ? call.channel(*json::get_u64(*v, "__channel__")) : nullptr;
      if (!ch) return shell::invalid_args_text(call.name, spec.key, "unknown channel");
      out.channels_.emplace(std::string(spec.key), std::move(ch));
    }
  }
  return std::nullopt;
}

std::string Args::text(std::string_view key) const { return json_.at(key).get<std::string>(); }
std::uint16_t Args::u16(std::string_view key) const { return static_cast<std::uint16_t>(*json::get_u64(json_, key)); }
std::uint32_t Args::u32(std::string_view key) const { return static_cast<std::uint32_t>(*json::get_u64(json_, key)); }
std::uint64_t Args::u64(std::string_view key) const { return *json::get_u64(json_, key); }
bool Args::boolean(std::string_view key) const { return json_.at(key).get<bool>(); }
const Json& Args::value(std::string_view key) const {
  const Json* v = json::member(json_, key);
  return v ? *v : null_json();
}
std::vector<std::string> Args::texts(std::string_view key) const {
  return json_.at(key).get<std::vector<std::string>>();
}
std::optional<std::string> Args::opt_text(std::string_view key) const {
  const Json& v = value(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}
std::optional<bool> Args::opt_bool(std::string_view key) const {
  const Json& v = value(key);
  if (v.is_null()) return std::nullopt;
  return v.get<bool>();
}
std::optional<std::vector<std::string>> Args::opt_texts(std::string_view key) const {
  const Json& v = value(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::vector<std::string>>();
}
shell::ChannelPtr Args::channel(std::string_view key) const {
  auto it = channels_.find(key);
  return it == channels_.end() ? nullptr : it->second;
}
std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return shell::invalid_args_text(command_, key, reason);
}

const Command* find(std::string_view name) {
  static const std::unordered_map<std::string_view, const Command*> index = [] {
    std::unordered_map<std::string_view, const Command*> m;
    for (const auto& c : catalogue()) m.emplace(c.name, &c);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

namespace {

void answer(const std::shared_ptr<shell::Resolver>& r, std::string_view name, Result result) {
  if (result) {
    r->resolve_ordered(std::move(*result));
  } else {
    // The command's name only: arguments may hold secrets.
    if (!reports_own_failures(name))
      std::fprintf(stderr, "command %.*s failed\n", static_cast<int>(name.size()), name.data());
    r->reject(std::move(result.error()));
  }
}

rt::Task<void> run_async(const Command* cmd, Ctx ctx, Args args, std::shared_ptr<shell::Resolver> resolver) {
  Result result;
  try {
    result = co_await cmd->async(std::move(ctx), std::move(args));
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  answer(resolver, cmd->name, std::move(result));
}

}  // namespace

bool command_dispatcher(shell::App& app, shell::Call&& call) {
  const Command* cmd = find(call.name);
  if (!cmd) return false;
  dispatch(*cmd, app, std::move(call));
  return true;
}

void dispatch(const Command& command, shell::App& app, shell::Call&& call) {
  const Command* cmd = &command;
  Args args(cmd->name, std::move(call.args));
  if (auto err = check_args(cmd->args, call, args)) {
    call.resolver->reject(std::move(*err));
    return;
  }
  Ctx ctx{&app, app.state().get<AppState>(), call.window};
  if (cmd->sync) {
    Result result;
    try {
      result = cmd->sync(ctx, args);
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
    answer(call.resolver, cmd->name, std::move(result));
    return;
  }
  // The resolver also travels in the task so that a task that dies unanswered still fails the call.
  rt::spawn(run_async(cmd, std::move(ctx), std::move(args), call.resolver), std::string(cmd->name));
}

}  // namespace zd::commands
