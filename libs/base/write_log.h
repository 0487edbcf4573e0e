// The partial files one transfer job has written, kept by the job across its attempts (SFTP and FTP
// alike): a resumed attempt continues only files it wrote itself and never appends to someone
// else's, skips the files it already put in place, and giving the job up removes the partial files
// it wrote, wherever they lie, and nothing else. It also keeps what each source file was when the
// job first read it, so that a file changed since is sent again whole. Keys are the paths the job
// transfers to.
//
// The log can be kept on disk as it changes (a sink), so that a job outlives the process: each
// change goes out as one line, the whole of what the log keeps about one target, and reading the
// lines back in order gives the log again.
#pragma once
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zd {

// What a file was when read: one rewritten since, whatever its size, is another file.
struct FileSeen {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileSeen&) const = default;
  static FileSeen of(const struct stat& st) {
    auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
  }
};

// Which local file a partial file is: a file the job made stays that file under any name, and no
// other file shares its device and inode number while it exists. The birth time and the inode's
// generation, where the file system keeps them, tell it from a file made later that was given the
// same inode number again.
struct FileId {
  std::uint64_t dev = 0, ino = 0;
  std::optional<std::int64_t> born_ns;
  std::optional<std::uint32_t> generation;
  bool operator==(const FileId&) const = default;
};

// What a server said of a remote file: a download continues only the file it began with.
struct RemoteSeen {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
  bool operator==(const RemoteSeen&) const = default;
};

// Whether the file open as `fd`, and the one at `path`, are still the file seen when it was opened.
inline bool unchanged(int fd, const std::string& path, const struct stat& opened) {
  struct stat by_fd {}, by_name {};
  return ::fstat(fd, &by_fd) == 0 && ::stat(path.c_str(), &by_name) == 0 &&
         FileSeen::of(by_fd) == FileSeen::of(opened) && FileSeen::of(by_name) == FileSeen::of(opened);
}

class WriteLog {
 public:
  // Takes each change as a line (no line break) and, for a record that has grown, every line the
  // log would need now (`whole()`, to start a record afresh). Called with the log locked, before
  // the act a change announces (a partial file is listed before it is made).
  using Sink = std::function<void(const std::string& line, const std::function<std::string()>& whole)>;
  // Brings every change taken so far to the disk (written and synced); empty once it is there,
  // else why not. Called with the log locked, like the sink.
  using Durable = std::function<std::string()>;
  // Whether the record lets the job make a file it would list: not once the job was given up (a
  // quit gives up running jobs), whose record still takes the changes of what it already made.
  // Called with the log locked, like the sink.
  using Open = std::function<bool()>;
  // Lines longer than this, and records larger, are refused when read.
  static constexpr std::size_t MAX_LINE = 64 * 1024;
  static constexpr std::size_t MAX_RECORD = 256u << 20;

  // A partial file the job wrote: where, how far any write of it reached (it cannot legitimately
  // be longer), and how much of its start is known to be written. For a download, also what the
  // remote file was when the partial file was begun (none when the server would not say), and
  // which local file it is (none before it is made, and for one on a server).
  //
  // An upload that puts its file in place by moving the old one aside first lists the name it
  // moves it to as a part of its own, under that name, with the target it was moved from (`aside`):
  // it is not removed while the target is gone, but put back.
  //
  // An upload sent to a link writes beside the file the link names (`linked`): for its partial file,
  // listed under the link, that real target; for a file it moved aside (whose `aside` is the real
  // target), the link.
  //
  // An upload's partial file that holds the whole upload, about to be put in place, says how many
  // bytes that is (`whole`): what proves, the name free and a file of that size at the target, that
  // it took the target's place, an empty upload as well. A file moved aside whose upload took the
  // target's place is `superseded`: no one's only copy, to remove. One whose move is known made
  // (the server answered it, or the name was seen holding it) is `moved`: written as `reached` 1
  // of its line, which no file moved aside otherwise uses, so that the version before reads it.
  struct Part {
    std::string path;
    std::uint64_t reached = 0;
    std::uint64_t sure = 0;
    std::optional<RemoteSeen> source;
    std::optional<FileId> file;
    std::optional<std::string> aside;
    std::optional<std::string> linked;
    std::optional<std::uint64_t> whole;
    bool superseded = false;
    bool moved = false;
  };
  // The job's partial file of `target`, when it has one.
  std::optional<Part> part(const std::string& target) const {
    std::lock_guard l(m_);
    auto it = parts_.find(target);
    if (it == parts_.end()) return std::nullopt;
    return it->second;
  }
  // The upload's partial file that lies beside `real` (the name it puts it in place as, through a
  // link or not), when the log has one: what proves the upload took that name.
  std::optional<Part> part_beside(const std::string& real) const {
    std::lock_guard l(m_);
    for (const auto& [target, part] : parts_)
      if (!part.aside && !watched(target, part) && part.linked.value_or(target) == real) return part;
    return std::nullopt;
  }
  // A partial file's name watched, not written: the exclusive create of a partial file that the
  // server never answered may still be carried out, whenever it thaws, so a later attempt that
  // found the name free writes another, and this name stays listed under itself, with the target
  // it lies beside (`linked`), until it is seen holding something.
  static bool watched(const std::string& key, const Part& p) { return !p.aside && key == p.path; }
  // Whether a request the server may still carry out could yet make what `key` lists: an old
  // file's move aside until the upload took the target's place (the move was heard of then), and a
  // partial file's create until an attempt said how far it wrote or that it was whole. The
  // server's "no such file" proves nothing of those.
  static bool may_come(const std::string& key, const Part& p) {
    if (p.aside) return !p.superseded && !p.moved;
    return watched(key, p) || (p.reached == 0 && !p.whole);
  }
  // The partial file of `target`, found missing while its create may still come, is watched from
  // now on, and `target` has none. Listed under its own name before it leaves the target, so that
  // a process ending in between leaves it named.
  void watch(const std::string& target) {
    std::lock_guard l(m_);
    auto it = parts_.find(target);
    if (it == parts_.end() || it->second.aside) return;
    Part p = it->second;
    const std::string name = p.path;
    p.linked = p.linked.value_or(target);
    p.whole.reset();
    parts_.insert_or_assign(name, std::move(p));
    changed(name);
    parts_.erase(target);
    changed(target);
  }
  // The transfer to `target` now writes `part`, created by it (empty so far).
  // `real`: where `target` is a link, the file it names, beside which `part` lies.
  // False, and nothing listed, when the log's record lets the job make no more files: the file must
  // not be made then.
  bool add(const std::string& target, const std::string& part, std::optional<std::string> real = std::nullopt) {
    std::lock_guard l(m_);
    if (open_ && !open_()) return false;
    parts_.insert_or_assign(target, Part{part, 0, 0, std::nullopt, std::nullopt, std::nullopt, std::move(real), std::nullopt, false, false});
    changed(target);
    return true;
  }
  // The upload to `target` is about to move the file there to `aside`, to put its own in place.
  // `link`: the link the upload was sent to, where `target` is the file it names. Answers why the
  // change is not on disk, where the log should be kept there: the move must then not be made, as
  // nothing would name the hidden file should the process end. A log kept in memory only by choice
  // (no record was asked for) answers success.
  std::expected<void, std::string> aside(const std::string& target, const std::string& aside,
                                         std::optional<std::string> link = std::nullopt) {
    std::lock_guard l(m_);
    parts_.insert_or_assign(aside, Part{aside, 0, 0, std::nullopt, std::nullopt, target, std::move(link), std::nullopt, false, false});
    changed(aside);
    if (!unkept_.empty()) return std::unexpected(unkept_);
    if (durable_)
      if (std::string why = durable_(); !why.empty()) return std::unexpected(std::move(why));
    return {};
  }
  // The upload's partial file of `target` holds all of it, `size` bytes, and goes to its place now.
  void whole(const std::string& target, std::uint64_t size) {
    std::lock_guard l(m_);
    if (auto it = parts_.find(target); it != parts_.end()) {
      it->second.whole = size;
      changed(target);
    }
  }
  // The partial file of `target` was not put in place (the step was refused, or never sent): its
  // size proves nothing once it is gone, as the file there may well be as large.
  void not_placed(const std::string& target) {
    std::lock_guard l(m_);
    if (auto it = parts_.find(target); it != parts_.end() && it->second.whole) {
      it->second.whole.reset();
      changed(target);
    }
  }
  // The file moved aside to `aside` is known to have been moved there.
  void moved(const std::string& aside) {
    std::lock_guard l(m_);
    if (auto it = parts_.find(aside); it != parts_.end() && it->second.aside && !it->second.moved) {
      it->second.moved = true;
      changed(aside);
    }
  }
  // The upload took the place of the file moved aside to `aside`.
  void superseded(const std::string& aside) {
    std::lock_guard l(m_);
    if (auto it = parts_.find(aside); it != parts_.end() && it->second.aside) {
      it->second.superseded = true;
      changed(aside);
    }
  }
  // The local partial file of `target` was made, and is `file`.
  void made(const std::string& target, const FileId& file) {
    std::lock_guard l(m_);
    if (auto it = parts_.find(target); it != parts_.end()) {
      it->second.file = file;
      changed(target);
    }
  }
  // The download to `target` began its partial file from the remote file `source`.
  void began(const std::string& target, const RemoteSeen& source) {
    std::lock_guard l(m_);
    if (auto it = parts_.find(target); it != parts_.end()) {
      it->second.source = source;
      changed(target);
    }
  }
  // An attempt on `target` ended with its partial file in place: writes reached `reached`, the
  // first `sure` bytes are written.
  void wrote(const std::string& target, std::uint64_t reached, std::uint64_t sure) {
    std::lock_guard l(m_);
    if (auto it = parts_.find(target); it != parts_.end()) {
      it->second.reached = reached;
      it->second.sure = sure;
      changed(target);
    }
  }
  // The partial file of `target` is gone, or no longer the job's to continue: it was removed (or,
  // for a download, is complete; nothing more is kept of it).
  void settled(const std::string& target) {
    std::lock_guard l(m_);
    if (parts_.erase(target) > 0) changed(target);
  }
  // The partial file of `target` took its place: the upload is complete.
  void placed(const std::string& target) {
    std::lock_guard l(m_);
    parts_.erase(target);
    placed_.insert(target);
    changed(target);
  }
  // This job completed `target` in an earlier attempt (it may have changed since).
  bool was_placed(const std::string& target) const {
    std::lock_guard l(m_);
    return placed_.contains(target);
  }
  // Whether the source of `target` is what it was when the job first read it; the first look
  // remembers it. A source that changed is remembered as it is now, and nothing of the earlier
  // attempts counts for it any more: it is no longer placed, and its partial file is one to remove,
  // not to continue.
  bool same_source(const std::string& target, const FileSeen& now) {
    std::lock_guard l(m_);
    auto [it, first] = sources_.try_emplace(target, now);
    if (first) changed(target);
    if (first || it->second == now) return true;
    it->second = now;
    placed_.erase(target);
    changed(target);
    return false;
  }
  // The partial files written and not yet settled.
  std::vector<std::string> parts() const {
    std::lock_guard l(m_);
    std::vector<std::string> out;
    for (const auto& [target, part] : parts_) out.push_back(part.path);
    return out;
  }
  // The targets with a partial file, and that file.
  std::map<std::string, Part> parts_by_target() const {
    std::lock_guard l(m_);
    return parts_;
  }

  // A sentence the job tells the person when it ends (what it could not check): each once, in the
  // order first noted. Kept in memory only.
  void note(const std::string& text) {
    std::lock_guard l(m_);
    if (std::ranges::find(notes_, text) == notes_.end()) notes_.push_back(text);
  }
  std::vector<std::string> notes() const {
    std::lock_guard l(m_);
    return notes_;
  }

  // From now on every change goes to `sink`; `durable` brings them to the disk where that must be
  // sure before an act, and `open` says whether a new file may be listed.
  void keep_in(Sink sink, Durable durable = {}, Open open = {}) {
    std::lock_guard l(m_);
    sink_ = std::move(sink);
    durable_ = std::move(durable);
    open_ = std::move(open);
    unkept_.clear();
  }
  // The log should be kept on disk and cannot be (why): acts that must be on record first are not
  // made, until a record keeps it.
  void cannot_keep(std::string why) {
    std::lock_guard l(m_);
    unkept_ = std::move(why);
  }
  // Every line the log needs, each ending in a line break.
  std::string lines() const {
    std::lock_guard l(m_);
    return lines_locked();
  }
  // Calls `fn` with every line the log needs while no change can come in between: a record
  // written whole from them and closed in `fn` misses none of the job's changes.
  template <class Fn>
  void with_lines(Fn&& fn) const {
    std::lock_guard l(m_);
    fn(lines_locked());
  }
  // The log that `text` (lines as a sink got them, each ended by a line break) writes; a last line
  // without its break, a write cut short, is left out. Anything else that is not such a line, and
  // text beyond the bounds, is refused whole.
  static std::expected<std::shared_ptr<WriteLog>, std::string> read(std::string_view text);

 private:
  void changed(const std::string& target) {
    if (sink_) sink_(line_locked(target), [this] { return lines_locked(); });
  }
  std::string line_locked(const std::string& target) const;
  std::string lines_locked() const;

  Sink sink_;
  Durable durable_;
  Open open_;
  std::string unkept_;
  mutable std::mutex m_;
  std::set<std::string> placed_;
  std::map<std::string, Part> parts_;
  std::map<std::string, FileSeen> sources_;
  std::vector<std::string> notes_;
};

}  // namespace zd
