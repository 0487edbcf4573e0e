#include "import/parse.h"

#include <algorithm>
#include <cstdint>
#include <array>
#include <memory>
#include <set>
#include <unordered_map>

#include "base/numbers.h"
#include "base/unicode.h"
#include "import/config_text.h"
#include "import/pattern.h"

namespace zd::import {
namespace {

constexpr std::string_view INCLUDE_WARNING =
    "the file uses Include; included files are only read when imported from disk";

// Aliases resolved between two progress reports.
constexpr std::size_t PROGRESS_EVERY = 256;

// ProxyCommand options of ssh that take the next word as their argument.
constexpr std::array<std::string_view, 10> OPTIONS_WITH_ARGUMENT = {"-W", "-p", "-i", "-l", "-o",
                                                                    "-F", "-J", "-b", "-c", "-m"};

struct Parsed {
  std::vector<Block> blocks;  // blocks[0] is the implicit "*" section
  bool uses_include = false;
};

Parsed parse_blocks(std::string_view text) {
  Parsed p;
  p.blocks.push_back(Block{{"*"}, {}, {}, false});
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim_white(raw);
    if (line.empty() || line.starts_with('#')) continue;
    auto [keyword, value] = split_kv(line);
    if (keyword == "include") {
      p.uses_include = true;
    } else if (keyword == "host") {
      Block b;
      for (auto w : split_white(value)) b.patterns.emplace_back(w);
      p.blocks.push_back(std::move(b));
    } else if (keyword == "match") {
      Block b;
      b.is_match = true;
      auto words = split_white(value);
      for (std::size_t i = 0; i < words.size(); ++i) {
        std::string criterion = ascii_lower(words[i]);
        std::string_view bare = criterion;
        while (bare.starts_with('!')) bare.remove_prefix(1);
        std::vector<std::string> arguments;
        if (bare != "all" && bare != "final" && bare != "canonical" && i + 1 < words.size()) {
          std::string_view list = words[++i];
          std::size_t start = 0;
          while (true) {
            std::size_t comma = list.find(',', start);
            arguments.emplace_back(
                list.substr(start, comma == std::string_view::npos ? comma : comma - start));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
          }
        }
        b.criteria.emplace_back(std::move(criterion), std::move(arguments));
      }
      p.blocks.push_back(std::move(b));
    } else {
      p.blocks.back().options.emplace_back(std::move(keyword), std::move(value));
    }
  }
  return p;
}

bool is_alias(std::string_view pattern) {
  return !pattern.starts_with('!') && pattern.find_first_of("*?") == std::string_view::npos;
}

// A list of patterns where a "!" entry excludes: it holds when a plain entry matches and no "!"
// entry (matched without its "!") does.
class PatternList {
 public:
  explicit PatternList(const std::vector<std::string>& patterns) {
    std::size_t negative = static_cast<std::size_t>(std::count_if(
        patterns.begin(), patterns.end(), [](const std::string& p) { return p.starts_with('!'); }));
    negative_.reserve(negative);
    positive_.reserve(patterns.size() - negative);
    for (const auto& p : patterns) {
      if (p.starts_with('!'))
        negative_.emplace_back(std::string_view(p).substr(1));
      else
        positive_.emplace_back(p);
    }
  }
  bool matches(std::u32string_view text) const {
    bool any = std::any_of(positive_.begin(), positive_.end(),
                           [&](const HostPattern& p) { return p.matches(text); });
    return any && std::none_of(negative_.begin(), negative_.end(),
                               [&](const HostPattern& p) { return p.matches(text); });
  }
  // Whether some plain entry can match a text other than itself.
  bool wildcard_positive() const {
    return std::any_of(positive_.begin(), positive_.end(),
                       [](const HostPattern& p) { return p.has_wildcard(); });
  }

 private:
  std::vector<HostPattern> positive_;
  std::vector<HostPattern> negative_;
};

struct Criterion {
  std::string name;  // without "!"
  bool negated = false;
  std::unique_ptr<PatternList> arguments;  // null when the criterion has none
};

// A jump entry read as "[user@]host[:port]"; the port only where it reads as one.
struct JumpParts {
  std::string_view user, host;
  std::optional<std::uint16_t> port;
};
JumpParts jump_parts(std::string_view entry) {
  JumpParts p{{}, entry, std::nullopt};
  if (auto at = entry.find('@'); at != std::string_view::npos) {
    p.user = entry.substr(0, at);
    p.host = entry.substr(at + 1);
  }
  if (auto colon = p.host.rfind(':'); colon != std::string_view::npos)
    if ((p.port = parse_u16(p.host.substr(colon + 1)))) p.host = p.host.substr(0, colon);
  return p;
}

// The parsed file with its patterns prepared once. Aliases reach the Host blocks that name them
// through an index, so a long file of plain hosts costs no more than its length; only blocks with
// a wildcard among their plain patterns are tried for every alias.
// "ssh://[user@]host[:port]" as a ProxyJump entry means what "[user@]host[:port]" does.
std::string_view without_scheme(std::string_view entry) {
  if (entry.size() >= 6 && ascii_lower(entry.substr(0, 6)) == "ssh://") {
    entry.remove_prefix(6);
    while (entry.ends_with('/')) entry.remove_suffix(1);
  }
  return entry;
}

// `value` with its "%" tokens replaced from `known` ("%%" is "%"); any other token stays as
// written and is named in a warning.
std::string expand_tokens(std::string_view keyword, std::string_view value,
                          const std::vector<std::pair<char, std::string>>& known, std::vector<std::string>& warnings) {
  std::string out;
  std::string unknown;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    char t = value[++i];
    if (t == '%') {
      out.push_back('%');
      continue;
    }
    auto it = std::find_if(known.begin(), known.end(), [t](const auto& k) { return k.first == t; });
    if (it != known.end() && !it->second.empty()) {
      out += it->second;
    } else {
      out.push_back('%');
      out.push_back(t);
      if (unknown.find(t) == std::string::npos) unknown.push_back(t);
    }
  }
  for (char t : unknown)
    warnings.push_back(std::string(keyword) + " " + std::string(value) + ": %" + t +
                       " is not known at import and was left as written");
  return out;
}

class Resolver {
 public:
  explicit Resolver(Parsed parsed) : p_(std::move(parsed)) {
    lists_.reserve(p_.blocks.size());
    criteria_.resize(p_.blocks.size());
    for (std::size_t i = 0; i < p_.blocks.size(); ++i) {
      const Block& b = p_.blocks[i];
      lists_.emplace_back(b.patterns);
      if (b.is_match) {
        for (const auto& [word, args] : b.criteria) {
          Criterion c;
          c.negated = word.starts_with('!');
          c.name = c.negated ? word.substr(1) : word;
          if (!args.empty()) c.arguments = std::make_unique<PatternList>(args);
          criteria_[i].push_back(std::move(c));
        }
        index_match(i);
        continue;
      }
      if (lists_[i].wildcard_positive()) {
        wildcard_blocks_.push_back(i);
        continue;
      }
      for (const auto& pattern : b.patterns)
        if (!pattern.starts_with('!')) {
          auto& named = by_name_[pattern];
          if (named.empty() || named.back() != i) named.push_back(i);
        }
    }
  }

  bool uses_include() const { return p_.uses_include; }

  // Sections every alias is compared with: wildcard Host sections and the Match sections that are
  // not reached through the index.
  std::uint64_t shared_sections() const { return wildcard_blocks_.size() + match_blocks_.size(); }

  std::vector<std::string> aliases() const {
    std::vector<std::string> out;
    std::set<std::string_view> seen;
    for (std::size_t i = 1; i < p_.blocks.size(); ++i)
      for (const auto& pattern : p_.blocks[i].patterns)
        if (is_alias(pattern) && seen.insert(pattern).second) out.push_back(pattern);
    return out;
  }

  Candidate resolve(const std::string& alias, const LocalUser& local) const {
    Candidate c;
    c.name = alias;
    if (p_.uses_include) c.warnings.emplace_back(INCLUDE_WARNING);
    const std::u32string alias32 = unicode::decode(alias);

    // Blocks that apply by their patterns, in file order.
    std::vector<std::size_t> by_pattern;
    auto consider = [&](std::size_t i) {
      if (lists_[i].matches(alias32)) by_pattern.push_back(i);
    };
    for (std::size_t i : wildcard_blocks_) consider(i);
    if (auto it = by_name_.find(alias); it != by_name_.end())
      for (std::size_t i : it->second) consider(i);
    std::sort(by_pattern.begin(), by_pattern.end());

    const std::string* host = first_in(by_pattern, "hostname");
    const std::string* user = first_in(by_pattern, "user");
    const std::u32string host32 = unicode::decode(host ? *host : alias);
    const std::u32string user32 = unicode::decode(user ? *user : std::string());

    // Match sections in file order: the shared ones, and those whose first criterion names this
    // alias, host name or user exactly.
    std::vector<std::size_t> matches = match_blocks_;
    const std::string host_text = host ? *host : alias, user_text = user ? *user : std::string();
    for (auto [kind, text] : {std::pair{0, &alias}, {1, &host_text}, {2, &user_text}})
      if (auto it = match_index_[kind].find(*text); it != match_index_[kind].end())
        matches.insert(matches.end(), it->second.begin(), it->second.end());
    std::sort(matches.begin(), matches.end());
    matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
    std::vector<std::size_t> applying = by_pattern;
    std::set<std::string> noted;
    for (std::size_t i : matches)
      if (match_applies(i, alias32, host32, user32, c.warnings, noted)) applying.push_back(i);
    std::sort(applying.begin(), applying.end());

    if (const std::string* jump = first_in(applying, "proxyjump"); jump && ascii_lower(*jump) != "none") {
      std::string_view rest = *jump;
      while (true) {
        std::size_t comma = rest.find(',');
        std::string_view piece = without_scheme(trim_white(rest.substr(0, comma)));
        if (!piece.empty()) c.proxy_jump.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    if (const std::string* command = first_in(applying, "proxycommand");
        command && ascii_lower(*command) != "none") {
      if (auto via = proxy_command_host(*command)) {
        if (c.proxy_jump.empty()) c.proxy_jump.push_back(std::move(*via));
      } else {
        c.warnings.push_back(
            "ProxyCommand `" + *command +
            "` runs an arbitrary program and is not supported; if it only jumps through another "
            "SSH host, set ProxyJump instead");
      }
    }
    const std::string* hostname = first_in(applying, "hostname");
    c.host = hostname ? expand_tokens("HostName", *hostname, {{'h', alias}}, c.warnings) : alias;
    // An empty HostName names nothing to connect to; the alias is the address then, as without one.
    if (c.host.empty()) {
      c.host = alias;
      c.warnings.push_back("HostName is empty; the alias is used as the address");
    }
    const std::string* port = first_in(applying, "port");
    c.port = port ? parse_u16(*port).value_or(SSH_PORT) : SSH_PORT;
    const std::string* u = first_in(applying, "user");
    c.user = u ? *u : std::string();
    if (const std::string* id = first_in(applying, "identityfile")) {
      std::vector<std::pair<char, std::string>> known = {
          {'d', local.home}, {'h', c.host},  {'n', alias},     {'p', std::to_string(c.port)},
          {'r', c.user.empty() ? local.name : c.user}, {'u', local.name}, {'i', local.uid}};
      c.identity_file = expand_tokens("IdentityFile", *id, known, c.warnings);
    }
    return c;
  }

 private:
  // The first value of `keyword` among `blocks` (in file order), options in order.
  const std::string* first_in(const std::vector<std::size_t>& blocks, std::string_view keyword) const {
    for (std::size_t i : blocks)
      for (const auto& [k, v] : p_.blocks[i].options)
        if (k == keyword) return &v;
    return nullptr;
  }

  // A Match section whose first criterion is originalhost, host or user with only plain names can
  // apply (or warn) only to an alias whose text equals one of them: it is reached by that text.
  // Every other one is compared with every alias.
  void index_match(std::size_t i) {
    static constexpr std::array<std::string_view, 3> KINDS = {"originalhost", "host", "user"};
    const auto& criteria = p_.blocks[i].criteria;
    const std::vector<Criterion>& prepared = criteria_[i];
    if (!prepared.empty() && !prepared[0].negated && !criteria[0].second.empty()) {
      auto kind = std::find(KINDS.begin(), KINDS.end(), prepared[0].name);
      const auto& names = criteria[0].second;
      if (kind != KINDS.end() && std::all_of(names.begin(), names.end(), is_alias)) {
        auto& index = match_index_[static_cast<std::size_t>(kind - KINDS.begin())];
        for (const auto& name : names) {
          auto& blocks = index[name];
          if (blocks.empty() || blocks.back() != i) blocks.push_back(i);
        }
        return;
      }
    }
    match_blocks_.push_back(i);
  }

  bool match_applies(std::size_t i, std::u32string_view alias, std::u32string_view host,
                     std::u32string_view user, std::vector<std::string>& warnings,
                     std::set<std::string>& noted) const {
    for (const Criterion& c : criteria_[i]) {
      bool holds;
      if (c.name == "all") {
        holds = true;
      } else if (c.name == "originalhost" || c.name == "host" || c.name == "user") {
        std::u32string_view text = c.name == "originalhost" ? alias : c.name == "host" ? host : user;
        holds = c.arguments && c.arguments->matches(text);
      } else {
        std::string warning = "Match " + c.name +
                              " is not evaluated (it can run commands or depends on the network); that block "
                              "was skipped";
        if (noted.insert(warning).second) warnings.push_back(std::move(warning));
        return false;
      }
      if (holds == c.negated) return false;
    }
    return true;
  }

  Parsed p_;
  std::vector<PatternList> lists_;
  std::vector<std::vector<Criterion>> criteria_;
  std::vector<std::size_t> match_blocks_;
  std::vector<std::size_t> wildcard_blocks_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_name_;
  // Match sections by the exact alias, host name or user their first criterion names.
  std::array<std::unordered_map<std::string, std::vector<std::size_t>>, 3> match_index_;
};

}  // namespace

std::optional<std::string> proxy_command_host(std::string_view command) {
  auto words = split_white(command);
  if (words.size() < 2) return std::nullopt;
  std::string_view program = words[0];
  if (auto slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
  if (program != "ssh") return std::nullopt;
  bool relays = false;
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "-W" && words[i + 1] == "%h:%p") relays = true;
  if (!relays) return std::nullopt;
  std::optional<std::string> host;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (std::find(OPTIONS_WITH_ARGUMENT.begin(), OPTIONS_WITH_ARGUMENT.end(), w) !=
        OPTIONS_WITH_ARGUMENT.end()) {
      ++i;
    } else if (!w.starts_with('-')) {
      if (host) return std::nullopt;  // a second destination: the command does more than relay
      host = std::string(w);
    }
  }
  return host;
}

std::vector<Candidate> parse_ssh_config(std::string_view text, const LocalUser& local) {
  return *parse_ssh_config_bounded(text, local, UINT64_MAX);
}

std::expected<std::vector<Candidate>, std::string> parse_ssh_config_bounded(std::string_view text,
                                                                          const LocalUser& local,
                                                                          std::uint64_t max_comparisons,
                                                                          const ParseProgress& progress) {
  const std::string valid = unicode::lossy(text);
  const Resolver resolver(parse_blocks(valid));
  const std::vector<std::string> aliases = resolver.aliases();
  const std::uint64_t comparisons = static_cast<std::uint64_t>(aliases.size()) * resolver.shared_sections();
  if (max_comparisons != UINT64_MAX && comparisons > max_comparisons)
    return std::unexpected("the file has " + std::to_string(aliases.size()) +
                           " hosts and too many wildcard or Match sections to compare them all; split it and "
                           "import its parts");
  std::vector<Candidate> out;
  out.reserve(aliases.size());
  for (const auto& alias : aliases) {
    if (progress && out.size() % PROGRESS_EVERY == 0) progress(out.size(), aliases.size());
    out.push_back(resolver.resolve(alias, local));
  }
  if (progress) progress(out.size(), aliases.size());
  // A jump entry naming another Host of this file leads where that Host does, also when the user
  // does not import it; a user or port written in the entry stands over the Host's own, as ssh -J
  // takes them.
  std::unordered_map<std::string, const Candidate*> by_alias;
  for (const Candidate& c : out) by_alias.emplace(c.name, &c);
  for (Candidate& c : out)
    for (const std::string& entry : c.proxy_jump) {
      // An alias spelt like a user or a port stays that alias.
      auto it = by_alias.find(entry);
      JumpParts parts = it != by_alias.end() ? JumpParts{{}, entry, std::nullopt} : jump_parts(entry);
      if (it == by_alias.end()) it = by_alias.find(std::string(parts.host));
      if (it == by_alias.end()) {
        c.jump_targets.emplace_back();
        continue;
      }
      const Candidate& j = *it->second;
      std::string login = parts.user.empty() ? j.user : std::string(parts.user);
      c.jump_targets.push_back((login.empty() ? "" : login + "@") + j.host + ":" +
                               std::to_string(parts.port.value_or(j.port)));
    }
  return out;
}

}  // namespace zd::import
