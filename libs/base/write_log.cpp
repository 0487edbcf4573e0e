#include "base/write_log.h"

#include <set>

#include "base/json.h"
#include "base/unicode.h"

namespace zd {

namespace {

// Exactly these keys, nothing more: a grown record is not one this program wrote.
bool keys_are(const Json& obj, const std::vector<std::string_view>& keys) {
  if (!obj.is_object() || obj.size() != keys.size()) return false;
  for (auto k : keys)
    if (!obj.contains(k)) return false;
  return true;
}

std::optional<std::string> raw_text(const Json& obj, std::string_view key) {
  auto text = json::get_string(obj, key);
  if (!text || !unicode::valid_utf8(*text)) return std::nullopt;
  std::string raw = unicode::unescape_raw(*text);
  // A path holds no NUL; an empty one names nothing.
  if (raw.empty() || raw.find('\0') != std::string::npos) return std::nullopt;
  return raw;
}

}  // namespace

std::string WriteLog::line_locked(const std::string& target) const {
  OJson j;
  j["target"] = unicode::escape_raw(target);
  if (auto it = parts_.find(target); it != parts_.end()) {
    const Part& p = it->second;
    OJson remote = nullptr;
    if (p.source) remote = {{"size", p.source->size}, {"mtime", p.source->mtime}};
    OJson file = nullptr;
    if (p.file) {
      file = {{"dev", p.file->dev}, {"ino", p.file->ino}, {"born_ns", nullptr}, {"generation", nullptr}};
      if (p.file->born_ns) file["born_ns"] = *p.file->born_ns;
      if (p.file->generation) file["generation"] = *p.file->generation;
    }
    const std::uint64_t reached = p.aside ? (p.moved ? 1 : 0) : p.reached;
    const std::uint64_t sure = p.aside ? 0 : p.sure;
    j["part"] = {{"path", unicode::escape_raw(p.path)},
                 {"reached", reached},
                 {"sure", sure},
                 {"remote", remote},
                 {"file", file}};
    if (p.aside) j["part"]["aside"] = unicode::escape_raw(*p.aside);
    if (p.linked) j["part"]["linked"] = unicode::escape_raw(*p.linked);
    if (p.whole) j["part"]["whole"] = *p.whole;
    if (p.superseded) j["part"]["superseded"] = true;
  } else
    j["part"] = nullptr;
  j["placed"] = placed_.contains(target);
  if (auto it = sources_.find(target); it != sources_.end())
    j["source"] = {{"dev", it->second.dev},
                   {"ino", it->second.ino},
                   {"size", it->second.size},
                   {"mtime_ns", it->second.mtime_ns},
                   {"ctime_ns", it->second.ctime_ns}};
  else
    j["source"] = nullptr;
  return j.dump();
}

std::string WriteLog::lines_locked() const {
  std::set<std::string> targets(placed_.begin(), placed_.end());
  for (const auto& e : parts_) targets.insert(e.first);
  for (const auto& e : sources_) targets.insert(e.first);
  std::string out;
  for (const auto& t : targets) out += line_locked(t) + "\n";
  return out;
}

std::expected<std::shared_ptr<WriteLog>, std::string> WriteLog::read(std::string_view text) {
  if (text.size() > MAX_RECORD) return std::unexpected("the record is larger than any this program writes");
  auto log = std::make_shared<WriteLog>();
  std::size_t at = 0, n = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string_view::npos; at = end + 1) {
    ++n;
    std::string_view line = text.substr(at, end - at);
    auto bad = [&](std::string_view why) {
      return std::unexpected("line " + std::to_string(n) + " of the record " + std::string(why));
    };
    if (line.size() > MAX_LINE) return bad("is too long");
    auto doc = parse_strict(line);
    if (!doc) return bad("is not JSON: " + doc.error().text());
    const Json& j = *doc;
    if (!keys_are(j, {"target", "part", "placed", "source"})) return bad("has other keys");
    auto target = raw_text(j, "target");
    auto placed = json::get_bool(j, "placed");
    if (!target || !placed) return bad("has no target");
    const Json& part = j.at("part");
    const Json& source = j.at("source");
    std::optional<Part> p;
    if (!part.is_null()) {
      // Records of the version before partial files were known by their identity have no "file":
      // theirs are partial files no one can tell from others any more.
      // Beyond "file", a file moved aside has "aside", and one beside a link's file "linked".
      std::vector<std::string_view> shape{"path", "reached", "sure", "remote", "file"};
      const bool aside = part.is_object() && part.contains("aside");
      const bool linked = part.is_object() && part.contains("linked");
      // A whole partial file has "whole", and a file moved aside that the upload replaced
      // "superseded" (true).
      const bool whole = part.is_object() && part.contains("whole");
      const bool superseded = part.is_object() && part.contains("superseded");
      if (aside) shape.push_back("aside");
      if (linked) shape.push_back("linked");
      if (whole) shape.push_back("whole");
      if (superseded) shape.push_back("superseded");
      bool has_file = keys_are(part, shape);
      auto path = has_file || keys_are(part, {"path", "reached", "sure", "remote"}) ? raw_text(part, "path")
                                                                                    : std::nullopt;
      auto reached = json::get_u64(part, "reached");
      auto sure = json::get_u64(part, "sure");
      if (!path || !reached || !sure || *sure > *reached) return bad("has a partial file that is not one");
      p = Part{*path, *reached, *sure, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false};
      if (aside) {
        p->aside = raw_text(part, "aside");
        if (!p->aside) return bad("has a partial file that is not one");
        p->moved = p->reached > 0;
        p->reached = p->sure = 0;
      }
      if (linked) {
        p->linked = raw_text(part, "linked");
        if (!p->linked) return bad("has a partial file that is not one");
      }
      if (whole) {
        p->whole = json::get_u64(part, "whole");
        if (!p->whole) return bad("has a partial file that is not one");
      }
      if (superseded) {
        auto flag = json::get_bool(part, "superseded");
        if (!flag || !*flag || !aside) return bad("has a partial file that is not one");
        p->superseded = true;
      }
      if (const Json& remote = part.at("remote"); !remote.is_null()) {
        auto size = keys_are(remote, {"size", "mtime"}) ? json::get_u64(remote, "size") : std::nullopt;
        auto mtime = json::get_i64(remote, "mtime");
        if (!size || !mtime) return bad("has a remote file that is not one");
        p->source = RemoteSeen{*size, *mtime};
      }
      if (const Json& file = has_file ? part.at("file") : Json(nullptr); !file.is_null()) {
        bool shaped = keys_are(file, {"dev", "ino", "born_ns", "generation"});
        auto dev = shaped ? json::get_u64(file, "dev") : std::nullopt;
        auto ino = shaped ? json::get_u64(file, "ino") : std::nullopt;
        bool unborn = shaped && file.at("born_ns").is_null();
        auto born = shaped && !unborn ? json::get_i64(file, "born_ns") : std::nullopt;
        bool ungenerated = shaped && file.at("generation").is_null();
        auto generation = shaped && !ungenerated ? json::get_u32(file, "generation") : std::nullopt;
        if (!dev || !ino || (!unborn && !born) || (!ungenerated && !generation))
          return bad("has a partial file that is not one");
        p->file = FileId{*dev, *ino, born, generation};
      }
    }
    std::optional<FileSeen> seen;
    if (!source.is_null()) {
      if (!keys_are(source, {"dev", "ino", "size", "mtime_ns", "ctime_ns"})) return bad("has a source that is not one");
      auto dev = json::get_u64(source, "dev"), ino = json::get_u64(source, "ino"), size = json::get_u64(source, "size");
      const Json& mtime = source.at("mtime_ns");
      const Json& ctime = source.at("ctime_ns");
      if (!dev || !ino || !size || !mtime.is_number_integer() || !ctime.is_number_integer())
        return bad("has a source that is not one");
      seen = FileSeen{*dev, *ino, *size, mtime.get<std::int64_t>(), ctime.get<std::int64_t>()};
    }
    // The line is the whole of what is kept about its target.
    log->parts_.erase(*target);
    log->placed_.erase(*target);
    log->sources_.erase(*target);
    if (p) log->parts_.emplace(*target, std::move(*p));
    if (*placed) log->placed_.insert(*target);
    if (seen) log->sources_.emplace(*target, *seen);
  }
  // What follows the last line break is a write the process did not live to finish.
  if (text.size() - at > MAX_LINE) return std::unexpected("the record ends in a line that is too long");
  return log;
}

}  // namespace zd
