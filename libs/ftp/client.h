// The FTP/FTPS client of one FTP tab. Browsing shares one control connection, opened when first
// needed and opened again once when it broke; every transfer opens a control connection of its own,
// so browsing stays responsive while files move. Every call blocks: callers run it on the blocking
// pool.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/transfers.h"
#include "base/write_log.h"
#include "ftp/conn.h"
#include "ftp/error.h"
#include "ftp/listing.h"
#include "ftp/settings.h"

namespace zd::ftp {

using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

template <class T>
using Result = std::expected<T, FtpErr>;

// Why a name holding NUL, CR or LF is refused: it would end the command and smuggle in another.
constexpr std::string_view NAME_FTP_CANNOT_SEND = "FTP cannot send a name that holds a line break or a NUL byte";
// "invalid path" for an empty path; for one holding NUL, CR or LF the sentence above, naming it.
Result<void> check_path(std::string_view path);
// A path as a sentence shows it: line breaks written as \r and \n, NUL as \0, a backslash as \\,
// other controls and the characters shown as nothing (direction overrides, zero-width ones) as
// \xhh or \uhhhh, so that a name can neither turn the sentence around nor read as another name;
// bytes that are not UTF-8 replaced.
std::string shown_path(std::string_view path);
// The child path: "a/" + "n" and "a" + "n" both give "a/n", "" + "n" gives "/n".
std::string join(std::string_view folder, std::string_view name);

class FtpClient {
 public:
  // Opens the shared control connection at once, so a wrong password shows when the tab opens.
  static Result<std::shared_ptr<FtpClient>> connect(FtpSettings settings);
  explicit FtpClient(FtpSettings settings) : s_(std::move(settings)) {}
  // Closes the shared connection like `close`.
  ~FtpClient();
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  const FtpSettings& settings() const { return s_; }

  // Changes to the folder and answers the server's absolute path of it.
  Result<std::string> canonicalize(const std::string& path);
  // The folder the login landed in (per connection: later folder changes do not move it).
  Result<std::string> home();
  struct Stat {
    std::uint64_t size = 0;
    std::optional<std::uint32_t> mtime;
  };
  Result<Stat> stat(const std::string& path);
  // Whether anything answers to `path`, hidden names included.
  Result<bool> exists(const std::string& path);
  Result<void> chmod(const std::string& path, std::uint32_t mode);
  Result<void> mkdir(const std::string& path);
  // A file, or a folder (with everything in it when `recursive`). Stops at the first failure.
  Result<void> remove(const std::string& path, bool recursive);
  // An upload's partial file, by DELE alone: true once it is gone, false where the name holds a
  // folder or anything else DELE does not take, which stays as it is. The working folder stays.
  Result<bool> remove_part(const std::string& path);
  // Whether a finished upload's partial file `part` of `size` bytes took `target`'s place: the
  // server says nothing is at its name, and gives `target` as a file (no folder) of that size.
  Result<bool> placed_as(const std::string& part, const std::string& target, std::uint64_t size);
  Result<void> rename(const std::string& from, const std::string& to);
  // QUIT on the shared connection, which is dropped; a later call opens a new one. Never fails.
  void close();

  // Folders first, then by lower-cased name.
  Result<std::vector<Entry>> list(const std::string& path);
  // Bytes moved. Each opens its own control connection and ends it with QUIT.
  // With a log, the partial file is listed there while it exists, and one an earlier attempt left
  // is removed first (an upload is never continued).
  Result<std::uint64_t> upload(const std::filesystem::path& local, const std::string& remote, CancelFlag cancel,
                               ProgressFn progress, std::shared_ptr<WriteLog> log = nullptr);
  // With `resume`, a partial file that an earlier attempt left (a transfer the server ended short)
  // is continued where the server allows it (REST).
  // With a log, the partial file is listed there while it exists, and only a partial file it lists
  // is continued.
  Result<std::uint64_t> download(const std::string& remote, const std::filesystem::path& local, CancelFlag cancel,
                                 ProgressFn progress, bool resume = false, std::shared_ptr<WriteLog> log = nullptr);
  // With a log, each file put in place joins it; with `resume` too, a file the log names is not
  // sent again while the server's copy has the local size. Files and folders whose names FTP
  // cannot send are left out, the rest is sent, and then the upload fails naming them.
  Result<std::uint64_t> upload_dir(const std::filesystem::path& local, const std::string& remote, CancelFlag cancel,
                                   ProgressFn progress, bool resume = false, std::shared_ptr<WriteLog> log = nullptr);
  // With a log, the partial files written and not removed are listed there.
  Result<std::uint64_t> download_dir(const std::string& remote, const std::filesystem::path& local, CancelFlag cancel,
                                     ProgressFn progress, std::shared_ptr<WriteLog> log = nullptr);

  // One file on a given connection; `base` counts the bytes of earlier files of the same job.
  Result<std::uint64_t> upload_on(Conn& c, const std::filesystem::path& local, const std::string& remote,
                                  std::uint64_t total, std::uint64_t base, const CancelFlag& cancel,
                                  const ProgressFn& progress, WriteLog* log = nullptr);
  // `size` is what the server said the file holds: fewer bytes fail the download and the partial
  // file stays. The count includes what a resumed partial file held.
  Result<std::uint64_t> download_on(Conn& c, const std::string& remote, const std::filesystem::path& local,
                                    std::uint64_t total, std::uint64_t base, const CancelFlag& cancel,
                                    const ProgressFn& progress, std::optional<std::uint64_t> size = std::nullopt,
                                    bool resume = false, const std::shared_ptr<WriteLog>& log = nullptr);

  // A new control connection with the client's settings (a transfer's own).
  Result<Conn> open() const { return Conn::open(s_, false); }

 private:
  // Runs `op` on the shared connection, opening it when there is none; when the connection broke
  // under the first attempt, once more on a fresh one. Holds the connection's lock throughout.
  template <class T, class F>
  Result<T> ctl(F&& op);

  FtpSettings s_;
  std::mutex m_;
  std::optional<Conn> conn_;
};

// Listing on a connection whose lock the caller holds (the recursive remove lists this way).
Result<std::vector<Entry>> list_on(Conn& c, const std::string& path);
// The same for walking a tree: entries that only look like folders in MLSD but are links are
// marked as links.
Result<std::vector<Entry>> walk_list_on(Conn& c, const std::string& path);

}  // namespace zd::ftp
