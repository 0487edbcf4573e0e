// The file side of an SSH connection: one SFTP version 3 session on a session channel. Any task
// may use it, several at once; every operation is one or more requests whose answers the
// connection's I/O thread matches by request id. Nothing is cached.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/write_log.h"
#include "rt/runtime.h"
#include "ssh/error.h"
#include "ssh/sftp_entry.h"
#include "ssh/sftp_wire.h"

namespace zd::ssh {

namespace detail {
class Actor;
class SftpLink;
struct SftpSlot;
}  // namespace detail

// Bytes done and bytes in total; it may keep state between calls.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;
// Set by the owner to stop a transfer before its next block.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

using zd::WriteLog;

struct TransferFlags {
  bool resume = false;        // continue what an earlier attempt left
  bool keep_partial = false;  // leave partial data in place when cancelled
};

// What one folder listing or folder download may hold, and how deep a download may go: a server
// that invents entries without end would otherwise grow the client until memory runs out.
inline constexpr std::size_t MAX_TREE_ENTRIES = 250'000;
inline constexpr std::size_t MAX_TREE_DEPTH = 100;

class SftpClient {
 public:
  SftpClient(std::shared_ptr<detail::Actor> actor, std::shared_ptr<detail::SftpLink> link);
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  template <class T>
  using Result = rt::Task<std::expected<T, SshError>>;

  struct Stat {
    std::uint64_t size = 0;  // 0 when the server sent none
    std::optional<std::uint32_t> mtime;
  };
  // One entry of a folder as READDIR delivered it.
  struct DirItem {
    std::string name;
    std::string longname;
    sftp::Attrs attrs;
  };

  Result<std::string> home();
  Result<std::string> canonicalize(std::string path);
  // Sorted with list_order; links are examined with one STAT each to learn whether they lead to
  // a folder. "." and ".." are dropped.
  Result<std::vector<Entry>> list(std::string path);
  // The whole folder in server order, without "." and "..". Past MAX_TREE_ENTRIES it fails with a
  // sentence that ends in `advice`, what the user may do instead of what the caller was doing.
  Result<std::vector<DirItem>> read_dir(std::string path, std::string advice);
  Result<Stat> stat(std::string path);
  Result<sftp::Attrs> stat_attrs(std::string path);
  Result<sftp::Attrs> lstat_attrs(std::string path);
  // What an open file is (FSTAT of its handle).
  Result<sftp::Attrs> fstat_attrs(std::string handle);
  Result<void> mkdir(std::string path);
  Result<void> remove_file(std::string path);
  // An upload's partial file goes only while its name holds a plain file: a link or a folder put
  // there since is not ours and stays (false).
  Result<bool> remove_part(std::string path);
  Result<void> remove_dir(std::string path);
  Result<void> rename(std::string from, std::string to);
  Result<void> chmod(std::string path, std::uint32_t mode);
  Result<Bytes> read_file(std::string path);
  Result<void> write_file(std::string path, Bytes data);
  // The whole file, or none when the server says it does not exist; every other failure fails.
  Result<std::optional<Bytes>> read_file_if_exists(std::string path);
  // Creates a file that must not exist yet with `mode`, writes it whole, syncs it when the server
  // offers fsync, and closes it.
  Result<void> write_new_file(std::string path, Bytes data, std::uint32_t mode);
  // Replaces `to` in one step (posix-rename@openssh.com); only when has_extension says so.
  Result<void> posix_rename(std::string from, std::string to);
  bool has_extension(std::string_view name) const;
  // The session has ended (its channel or connection closed, or close was asked): every request
  // fails from now on.
  bool ended() const;
  // Ends the session and closes its channel; never fails. Waits until the channel is released.
  rt::Task<void> close();

  // Transfers. `done` is the caller's counter, shared by every file of a folder transfer;
  // progress is reported as (done, max(total, done)).
  // With `closes`, the CLOSE of the remote file is only sent and its answer left there to be
  // awaited later (a folder download goes on to the next file meanwhile). With a log, the partial
  // file is listed there (under the target's name) while it exists.
  Result<void> download(std::string remote, std::filesystem::path local, std::uint64_t limit,
                        std::uint64_t total, std::uint64_t& done, ProgressFn& progress, CancelFlag cancel,
                        TransferFlags flags,
                        std::vector<std::shared_ptr<detail::SftpSlot>>* closes = nullptr,
                        std::shared_ptr<WriteLog> log = nullptr);
  // The content goes to upload_part_path(remote) and replaces `remote` only once complete; a
  // resumed upload continues that file. With a log, `resume` continues only a file the log names;
  // a file opened here joins the log (under its target's name). A folder at `remote` (or behind a
  // link there) is never replaced: the upload fails naming it, and leaves no partial file.
  Result<void> upload(std::filesystem::path local, std::string remote, std::uint64_t limit,
                      std::uint64_t total, std::uint64_t& done, ProgressFn& progress, CancelFlag cancel,
                      TransferFlags flags, std::shared_ptr<WriteLog> log = nullptr);
  Result<std::uint64_t> download_tree(std::string remote, std::filesystem::path local, ProgressFn& progress,
                                      CancelFlag cancel, TransferFlags flags,
                                      std::shared_ptr<WriteLog> log = nullptr);
  // With a log and `resume`, a file the log says an earlier attempt put in place is not sent again
  // while the server's copy has the local size.
  Result<std::uint64_t> upload_tree(std::filesystem::path local, std::string remote, ProgressFn& progress,
                                    CancelFlag cancel, TransferFlags flags,
                                    std::shared_ptr<WriteLog> log = nullptr);

  // Requests sent and not yet answered (for checks that nothing is left waiting).
  std::size_t in_flight() const;
  // Negotiated sizes of one read or write request.
  std::size_t read_chunk() const;
  std::size_t write_chunk() const;
  // OpenSSH extensions the server offered with the versions we know, as (name, version).
  std::vector<std::pair<std::string, std::string>> extensions() const;

  // ---- Used by the transfer code. ----
  using Pending = std::shared_ptr<detail::SftpSlot>;
  std::uint32_t next_id();
  // Queues a packet built with `next_id()`; its answer is awaited with `wait`.
  Pending send(Bytes packet, std::uint32_t id);
  rt::Task<std::expected<Bytes, SshError>> wait(Pending p);
  // Sends one request: the packet type, then the fields after the id.
  Pending ask(std::uint8_t type, const std::function<void(sftp::Writer&)>& fields);
  Result<std::string> open(const std::string& path, std::uint32_t flags);
  Result<void> close_handle(const std::string& handle);
  // Puts a finished upload's `part` in the place of `target`, whose permission bits it takes:
  // posix-rename where offered, else the old file is moved aside and only removed once the new
  // one is in place (or put back). On failure the target is as it was.
  // A step the server does not answer ends it there: nothing more is sent, as the server may still
  // carry it out. With a log, a name the old file is moved aside to is listed there before the move.
  // `named`: the link the upload was sent to, where `target` is the file it names.
  // A Cancel heard before the step that puts it in place is sent stops it: nothing more goes out,
  // and an old file moved aside goes back.
  Result<void> replace_with(std::string part, std::string target, std::shared_ptr<WriteLog> log = nullptr,
                            std::optional<std::string> named = std::nullopt, CancelFlag cancel = nullptr);
  // A name a finished upload moved `target`'s old file to: put back while the target is gone;
  // removed only once the upload's partial file (`upload`, the log's entry of it) is proven to have
  // taken the target's place, or when `superseded` (the upload took it, as the server said); kept
  // where the target holds anything not known to be the upload (a file, a folder, a link); left as
  // it is while it is no longer a plain file itself.
  enum class Aside { Left, Removed, PutBack, Kept };
  Result<Aside> settle_aside(std::string aside, std::string target, std::optional<WriteLog::Part> upload,
                             bool superseded = false);
  // Whether a finished upload's partial file `part`, `size` bytes, has taken `target`'s place, as
  // far as SFTP can tell: the server says nothing is at its name, and a plain file of that size is
  // at the target.
  Result<bool> placed_as(std::string part, std::string target, std::uint64_t size);

 private:
  // replace_with when the target was looked at already: `old` is what it held (none: nothing).
  Result<void> replace_seen(std::string part, std::string target, std::optional<sftp::Attrs> old,
                            std::shared_ptr<WriteLog> log, std::optional<std::string> named, CancelFlag cancel);
  // Settles what the log lists as moved aside from `target`; fails, keeping it listed, while the
  // server will not say.
  Result<void> settle_asides(std::string target, std::shared_ptr<WriteLog> log);
  // upload with at most `in_flight` bytes of writes unanswered.
  Result<void> upload_within(std::filesystem::path local, std::string remote, std::uint64_t limit,
                             std::uint64_t total, std::uint64_t& done, ProgressFn& progress, CancelFlag cancel,
                             TransferFlags flags, std::shared_ptr<WriteLog> log, std::size_t in_flight);
  // An upload's partial file, open for writing, and where its content continues.
  struct PartFile {
    std::string handle, path;
    std::uint64_t offset = 0;
  };
  // The partial file of the upload to `key` (written beside `target`): with `resume`, the one the
  // log says this job wrote, while it is still a plain file no longer than its writes reached and
  // the source is unchanged (`same`); otherwise a new one, created exclusively under a name no one
  // can plant beforehand. One continued must hold, before where it continues, what the source
  // `source` (open) holds there. A partial file the job no longer continues is removed.
  Result<PartFile> upload_part(std::string key, std::string target, std::uint64_t limit, bool resume, bool same,
                               int source, std::shared_ptr<WriteLog> log);

  std::shared_ptr<detail::Actor> actor_;
  std::shared_ptr<detail::SftpLink> link_;
};

}  // namespace zd::ssh
