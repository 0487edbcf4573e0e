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
  // Each keyword (lower-cased) as it is first written in the file, for naming it to the user.
  std::unordered_map<std::string, std::string> spelling;
};

// Names from the file shown in notes are cut to this many bytes: a file cannot make them long.
constexpr std::size_t NAME_SHOWN_BYTES = 40;
constexpr std::size_t HEADER_SHOWN_BYTES = 80;

// `text` cut to at most `bytes` bytes (at a character boundary) and an ellipsis.
std::string cut(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

// Keywords whose value is one argument, read with OpenSSH's quoting.
constexpr std::array<std::string_view, 4> ONE_ARGUMENT = {"hostname", "user", "port", "identityfile"};

// A section that applies wherever any section does: nothing it holds narrows what is read inside.
bool applies_everywhere(const Block& b) {
  return !b.is_match && !b.within && b.patterns.size() == 1 && b.patterns[0] == "*";
}

Parsed parse_blocks(std::string_view text, std::span<const IncludedLines> included) {
  Parsed p;
  p.blocks.push_back(Block{{"*"}, {}, {}, false, std::nullopt, {}});
  // Included files, outer before inner where two start on the same line.
  std::vector<IncludedLines> spans(included.begin(), included.end());
  std::erase_if(spans, [](const IncludedLines& s) { return s.end <= s.first; });
  std::sort(spans.begin(), spans.end(), [](const IncludedLines& a, const IncludedLines& b) {
    return a.first != b.first ? a.first < b.first : a.end > b.end;
  });
  struct Open {
    std::size_t end;
    std::size_t section;  // the section its Include line stood in
    std::size_t blocks;   // how many sections there were when it began
  };
  std::vector<Open> open;
  std::size_t next = 0;
  // After an included file that opened sections, what follows belongs to the including section
  // again: a copy of it, so that its later lines keep their place in file order.
  auto close = [&p](const Open& o) {
    if (p.blocks.size() == o.blocks) return;
    const Block& was = p.blocks[o.section];
    p.blocks.push_back(Block{was.patterns, {}, was.criteria, was.is_match, was.within, was.header});
  };
  const std::vector<std::string_view> lines = split_lines(text);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    while (!open.empty() && open.back().end <= n) {
      close(open.back());
      open.pop_back();
    }
    for (; next < spans.size() && spans[next].first <= n; ++next)
      if (spans[next].first == n) open.push_back({spans[next].end, p.blocks.size() - 1, p.blocks.size()});
    std::optional<std::size_t> within;
    if (!open.empty() && !applies_everywhere(p.blocks[open.back().section])) within = open.back().section;

    std::string_view line = trim_white(lines[n]);
    if (line.empty() || line.starts_with('#')) continue;
    auto [written, rest] = split_keyword(line);
    std::string keyword = ascii_lower(written);
    if (keyword == "include") {
      p.uses_include = true;
    } else if (keyword == "host") {
      Block b;
      b.patterns = split_args(rest);
      b.within = within;
      b.header = cut(line, HEADER_SHOWN_BYTES);
      p.blocks.push_back(std::move(b));
    } else if (keyword == "match") {
      Block b;
      b.is_match = true;
      b.within = within;
      b.header = cut(line, HEADER_SHOWN_BYTES);
      auto words = split_args(rest);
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
      std::string value;
      std::vector<std::string> args;
      if (std::find(ONE_ARGUMENT.begin(), ONE_ARGUMENT.end(), keyword) != ONE_ARGUMENT.end() &&
          (args = split_args(rest)).size() == 1) {
        value = std::move(args[0]);
      } else {
        // A jump list ends at a comment, as OpenSSH reads it; a ProxyCommand keeps its "#".
        if (keyword == "proxyjump")
          for (std::size_t at = rest.find('#'); at != std::string_view::npos; at = rest.find('#', at + 1))
            if (at == 0 || rest[at - 1] == ' ' || rest[at - 1] == '\t') {
              rest = rest.substr(0, at);
              break;
            }
        value = std::string(trim_quotes(trim_white(rest)));
      }
      p.spelling.try_emplace(keyword, written);
      p.blocks.back().options.emplace_back(std::move(keyword), std::move(value));
    }
  }
  return p;
}

bool is_alias(std::string_view pattern) {
  return !pattern.empty() && !pattern.starts_with('!') && pattern.find_first_of("*?") == std::string_view::npos;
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
    summaries_.resize(p_.blocks.size());
    std::unordered_map<std::string_view, std::uint32_t> ids;
    for (std::size_t i = 0; i < p_.blocks.size(); ++i) {
      const Block& b = p_.blocks[i];
      summarise(b, summaries_[i], ids);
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

  // Also notes, for each alias, the sections that name it.
  std::vector<std::string> aliases() {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < p_.blocks.size(); ++i) {
      if (p_.blocks[i].is_match) continue;
      for (const auto& pattern : p_.blocks[i].patterns) {
        if (!is_alias(pattern)) continue;
        auto [it, fresh] = named_in_.try_emplace(pattern);
        if (fresh) out.push_back(pattern);
        if (it->second.empty() || it->second.back() != i) it->second.push_back(i);
      }
    }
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
    // Before Match sections are judged, a section read inside one cannot be known to apply.
    std::vector<std::size_t> provisional;
    for (std::size_t i : by_pattern)
      if (inside_applying(i, provisional)) provisional.push_back(i);

    const std::string* host = first_in(provisional, HOSTNAME);
    const std::string* user = first_in(provisional, USER);
    const std::u32string host32 = unicode::decode(host ? *host : alias);
    const std::u32string user32 = unicode::decode(user ? *user : std::string());

    // Match sections in file order: the shared ones, and those whose first criterion names this
    // alias, host name or user exactly.
    std::vector<std::size_t> matches = match_blocks_;
    const std::string host_text = host ? *host : alias, user_text = user ? *user : std::string();
    for (auto [kind, text] : {std::pair{0, &alias}, {1, &host_text}, {2, &user_text}})
      if (auto it = match_index_[kind].find(*text); it != match_index_[kind].end())
        matches.insert(matches.end(), it->second.begin(), it->second.end());
    std::vector<std::size_t> judged = by_pattern;
    judged.insert(judged.end(), matches.begin(), matches.end());
    std::sort(judged.begin(), judged.end());
    judged.erase(std::unique(judged.begin(), judged.end()), judged.end());
    std::vector<std::size_t> applying;
    std::set<std::string> noted;
    for (std::size_t i : judged) {
      if (!inside_applying(i, applying)) continue;
      if (p_.blocks[i].is_match && !match_applies(i, alias32, host32, user32, c.warnings, noted)) continue;
      applying.push_back(i);
    }
    note_unread_section(alias, applying, c.warnings);

    if (const std::string* jump = first_in(applying, PROXYJUMP); jump && ascii_lower(*jump) != "none") {
      std::string_view rest = *jump;
      while (true) {
        std::size_t comma = rest.find(',');
        std::string_view piece = without_scheme(trim_white(rest.substr(0, comma)));
        if (!piece.empty()) c.proxy_jump.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    if (const std::string* command = first_in(applying, PROXYCOMMAND);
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
    const std::string* hostname = first_in(applying, HOSTNAME);
    c.host = hostname ? expand_tokens("HostName", *hostname, {{'h', alias}}, c.warnings) : alias;
    // An empty HostName names nothing to connect to; the alias is the address then, as without one.
    if (c.host.empty()) {
      c.host = alias;
      c.warnings.push_back("HostName is empty; the alias is used as the address");
    }
    const std::string* port = first_in(applying, PORT);
    c.port = port ? parse_u16(*port).value_or(SSH_PORT) : SSH_PORT;
    const std::string* u = first_in(applying, USER);
    c.user = u ? *u : std::string();
    if (const std::string* id = first_in(applying, IDENTITYFILE)) {
      std::vector<std::pair<char, std::string>> known = {
          {'d', local.home}, {'h', c.host},  {'n', alias},     {'p', std::to_string(c.port)},
          {'r', c.user.empty() ? local.name : c.user}, {'u', local.name}, {'i', local.uid}};
      c.identity_file = expand_tokens("IdentityFile", *id, known, c.warnings);
    }
    note_not_imported(applying, c.warnings);
    return c;
  }

 private:
  // The keywords a candidate is built from, by their place in `Summary::first`.
  enum Known : std::size_t { HOSTNAME, USER, PORT, IDENTITYFILE, PROXYJUMP, PROXYCOMMAND, KNOWN_COUNT };
  static constexpr std::array<std::string_view, KNOWN_COUNT> KNOWN = {"hostname",     "user",      "port",
                                                                      "identityfile", "proxyjump", "proxycommand"};
  // Options not imported are named up to this many.
  static constexpr std::size_t NOT_IMPORTED_SHOWN = 12;

  // What one section holds, so that an alias costs the sections that apply to it, not their lines.
  struct Summary {
    std::array<std::int32_t, KNOWN_COUNT> first;  // index of the first option of each, or -1
    std::vector<std::uint32_t> others;            // other keywords, first use order, at most SHOWN + 1
  };

  void summarise(const Block& b, Summary& sum, std::unordered_map<std::string_view, std::uint32_t>& ids) {
    sum.first.fill(-1);
    for (std::size_t o = 0; o < b.options.size(); ++o) {
      const std::string& k = b.options[o].first;
      auto known = std::find(KNOWN.begin(), KNOWN.end(), k);
      if (known != KNOWN.end()) {
        auto& at = sum.first[static_cast<std::size_t>(known - KNOWN.begin())];
        if (at < 0) at = static_cast<std::int32_t>(o);
        continue;
      }
      if (k == "include" || sum.others.size() > NOT_IMPORTED_SHOWN) continue;
      auto [it, fresh] = ids.try_emplace(k, static_cast<std::uint32_t>(names_.size()));
      if (fresh) names_.push_back(shown_name(k));
      if (std::find(sum.others.begin(), sum.others.end(), it->second) == sum.others.end())
        sum.others.push_back(it->second);
    }
  }

  std::string shown_name(const std::string& keyword) const {
    auto it = p_.spelling.find(keyword);
    return cut(it == p_.spelling.end() ? keyword : it->second, NAME_SHOWN_BYTES);
  }

  // Whether the section an included file was read in (if any) is among `applying`.
  bool inside_applying(std::size_t i, const std::vector<std::size_t>& applying) const {
    const auto& within = p_.blocks[i].within;
    return !within || std::binary_search(applying.begin(), applying.end(), *within);
  }

  // An alias named only inside included files that its including sections do not apply to gets
  // nothing from them, as with OpenSSH: say why.
  void note_unread_section(const std::string& alias, const std::vector<std::size_t>& applying,
                           std::vector<std::string>& warnings) const {
    auto it = named_in_.find(alias);
    if (it == named_in_.end() || it->second.empty()) return;
    for (std::size_t i : it->second)
      if (inside_applying(i, applying)) return;
    const Block& outer = p_.blocks[*p_.blocks[it->second.front()].within];
    warnings.push_back("the Host line naming " + alias + " is in a file included within `" +
                       outer.header + "`, which does not apply to " + alias +
                       ", so OpenSSH takes none of its settings for it");
  }

  // Options that apply but that a saved connection does not take over, by name.
  void note_not_imported(const std::vector<std::size_t>& applying, std::vector<std::string>& warnings) const {
    std::vector<std::uint32_t> seen;
    bool more = false;
    for (std::size_t i : applying)
      for (std::uint32_t id : summaries_[i].others) {
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
        if (seen.size() == NOT_IMPORTED_SHOWN) {
          more = true;
          break;
        }
        seen.push_back(id);
      }
    if (seen.empty()) return;
    std::string text = "options not imported: ";
    for (std::size_t n = 0; n < seen.size(); ++n) text += (n ? ", " : "") + names_[seen[n]];
    if (more) text += " and others";
    warnings.push_back(std::move(text));
  }

  // The first value of a keyword among `blocks` (in file order), options in order.
  const std::string* first_in(const std::vector<std::size_t>& blocks, Known keyword) const {
    for (std::size_t i : blocks)
      if (std::int32_t at = summaries_[i].first[keyword]; at >= 0)
        return &p_.blocks[i].options[static_cast<std::size_t>(at)].second;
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
  std::vector<Summary> summaries_;
  std::vector<std::string> names_;  // other keywords as shown, by id
  std::unordered_map<std::string, std::vector<std::size_t>> named_in_;  // alias -> Host sections naming it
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

std::vector<Candidate> parse_ssh_config(std::string_view text, const LocalUser& local,
                                        std::span<const IncludedLines> included) {
  return *parse_ssh_config_bounded(text, local, UINT64_MAX, {}, included);
}

std::expected<std::vector<Candidate>, std::string> parse_ssh_config_bounded(std::string_view text,
                                                                          const LocalUser& local,
                                                                          std::uint64_t max_comparisons,
                                                                          const ParseProgress& progress,
                                                                          std::span<const IncludedLines> included) {
  const std::string valid = unicode::lossy(text);
  Resolver resolver(parse_blocks(valid, included));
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
