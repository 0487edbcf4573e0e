// The file handle of one tab: the one object through which the file browser, the transfer queue
// and edit in place reach the server behind the tab. Copies share the client. Every operation
// answers its result or an FErr, whose text is the sentence the user reads.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ftp/error.h"
#include "rt/runtime.h"
#include "ssh/sftp_client.h"

namespace zd {
namespace ftp {
class FtpClient;
struct Entry;
}  // namespace ftp

class FErr {
 public:
  static FErr cancelled() { return FErr(true, "cancelled"); }
  static FErr message(std::string text) { return FErr(false, std::move(text)); }
  // The cancelled SSH error stays a cancel; every other one carries its display text.
  static FErr from(const ssh::SshError& e);
  static FErr from(const ftp::FtpErr& e);

  bool is_cancelled() const { return cancelled_; }
  const std::string& text() const { return text_; }
  bool operator==(const FErr&) const = default;

 private:
  FErr(bool c, std::string t) : cancelled_(c), text_(std::move(t)) {}
  bool cancelled_;
  std::string text_;
};

class Files {
 public:
  // The transports a tab can hold: an SFTP session on its SSH connection, or its FTP client (whose
  // blocking calls run on the blocking pool).
  using Sftp = std::shared_ptr<ssh::SftpClient>;
  using Ftp = std::shared_ptr<ftp::FtpClient>;
  using Client = std::variant<Sftp, Ftp>;

  Files() = default;
  explicit Files(Sftp c) : client_(std::move(c)) {}
  explicit Files(Ftp c) : client_(std::move(c)) {}
  const Client& client() const { return client_; }

  template <class T>
  using Result = rt::Task<std::expected<T, FErr>>;
  struct Stat {
    std::uint64_t size = 0;
    std::optional<std::uint32_t> mtime;
  };

  Result<std::vector<ssh::Entry>> list(std::string path) const;
  Result<std::string> canonicalize(std::string path) const;
  Result<std::string> home() const;
  Result<Stat> stat(std::string path) const;
  // Whether anything is at `path` (a link is not followed): false only when the server says there
  // is no such file; any other failure fails.
  Result<bool> exists(std::string path) const;
  Result<void> chmod(std::string path, std::uint32_t mode) const;
  Result<void> mkdir(std::string path) const;
  // A folder with `recursive` goes with everything below it; a link is removed, never followed.
  // Stops at the first failure; what was removed stays removed.
  Result<void> remove(std::string path, bool recursive) const;
  // A partial file a transfer wrote goes only while its name holds a plain file: a link or a folder
  // put there since is not ours and stays (false). Over FTP, which cannot tell a link, DELE alone: a
  // folder stays (false), a link goes itself, never what it leads to.
  // With `aside_of`, `path` is where an upload moved the old file of that target (SFTP only): it
  // goes back while the target is gone, goes only once the upload's partial file (`upload`) is
  // proven to have taken the target's place, and is kept while another file is there.
  // `superseded`: the upload was said to have taken the target's place, so the old file goes.
  enum class PartFate { Left, Removed, PutBack, Kept };
  Result<PartFate> remove_part(std::string path, std::optional<std::string> aside_of = std::nullopt,
                               std::optional<WriteLog::Part> upload = std::nullopt, bool superseded = false) const;
  // Whether a finished upload's partial file `part` of `size` bytes took `target`'s place: the
  // server says nothing is at its name, and the target is a plain file of that size.
  Result<bool> placed_as(std::string part, std::string target, std::uint64_t size) const;
  Result<void> rename(std::string from, std::string to) const;
  // Bytes accounted as done. FTP files always start at byte 0 (no partial data kept). `written` is
  // the job's log across attempts (none: a new, empty one): the partial files it created and what
  // each local file was when first read. With `resume`, only those partial files continue, and only
  // for a local file unchanged since; a folder's file that an earlier attempt put in place is not
  // sent again while it is unchanged and the server's copy has its size.
  Result<std::uint64_t> upload_opts(std::filesystem::path local, std::string remote, ssh::ProgressFn progress,
                                    ssh::CancelFlag cancel, bool resume, bool keep_partial, bool is_dir,
                                    std::shared_ptr<ssh::WriteLog> written = nullptr) const;
  // `written` lists the partial files the job wrote and has not removed: only those are continued
  // with `resume`, and only those are removed when the job is given up.
  Result<std::uint64_t> download_opts(std::string remote, std::filesystem::path local,
                                      ssh::ProgressFn progress, ssh::CancelFlag cancel, bool resume,
                                      bool keep_partial, bool is_dir,
                                      std::shared_ptr<WriteLog> written = nullptr) const;
  // Never fails.
  rt::Task<void> close() const;

 private:
  Client client_;
};

namespace files {
// An FTP listing's entry as the browser shows every entry.
ssh::Entry entry(const ftp::Entry& e);
}  // namespace files

}  // namespace zd
