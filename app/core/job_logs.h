// Transfer jobs' write logs kept in the data folder, so that the partial files a job made stay its
// own past the end of the process: a process killed in the middle leaves the job's record, and the
// next one removes the local partial files it lists at start and hands an upload's record to the
// same upload when it is sent again, which continues or removes what it finds.
//
// A job given up while its server could not be reached (a Cancel after its tab closed) keeps its
// record, marked so: the partial files it lists are removed the next time that server is reached,
// in this process or a later one, and nothing continues it.
//
// A record is one file in the folder "transfers", created exclusively and never through a link,
// locked by the process that keeps it for as long as it does (the lock goes with the process, so a
// locked record belongs to a living one and is left alone), and written by appending whole lines.
// A record read back is another process's word: read strictly, within bounds, and of the partial
// files it lists only those the job itself would have made, beside the targets it owns inside the
// folder or file it sends to or fetches into, are ever acted on; a local one is removed only while
// its name still holds the file the job made.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/write_log.h"

namespace zd {

// The server a tab reached, as the person named it: the same host, port and user is the same
// server whichever saved connection (or none) reached it.
struct Reach {
  std::string protocol;  // "sftp" or "ftp"
  std::string host;      // lower case
  std::uint16_t port = 0;
  std::string user;
  // The fingerprint of the host key the server proved it holds, as the vault trusts it (SFTP);
  // empty where none was checked.
  std::string hostkey;
  bool operator==(const Reach&) const = default;
};

// Whether a record's server is the one reached now: the same protocol, port and user, and the same
// checked host key where both have one (whatever the names), else the same host name. An FTP
// server, or one whose key was not on record, is known by its name only.
bool same_server(const Reach& recorded, const Reach& now);

// What a record belongs to: one job, as the person asked for it.
struct JobOwner {
  std::string server;     // the saved connection's id; empty: a tab of none
  std::string direction;  // "up" or "down"
  std::string local;      // the local path's bytes
  std::string remote;     // the remote path's bytes, as the server resolved it for an upload
  bool is_dir = false;
  std::optional<Reach> reach;  // none in records of the version before servers were known by it
  bool operator==(const JobOwner&) const = default;
};

// One job's record on disk while the job lasts.
class JobRecord {
 public:
  JobRecord(int dir_fd, std::string name, int fd, JobOwner owner);
  ~JobRecord();
  JobRecord(const JobRecord&) = delete;
  JobRecord& operator=(const JobRecord&) = delete;
  // The job has nothing more to continue or to remove: its record goes.
  void end();
  const JobOwner& owner() const { return owner_; }
  // Why the record lacks changes of the job's right now (a full or read-only folder), or empty.
  std::string trouble() const;
  // `fn` is told at once when the record cannot take a change (why), and when it has taken all
  // again (empty). Called with the log's lock held: it must not reach the log, nor wait.
  void on_trouble(std::function<void(const std::string&)> fn);
  // Whether the job may still make a file the record would list: not once it was given up.
  bool takes_new_files() const;

 private:
  friend class JobLogs;
  void append(const std::string& line, const std::function<std::string()>& whole);
  // Brings what was appended to the disk; empty once it is there, else why not.
  std::string sync();
  bool rewrite(const std::string& lines);
  // Written whole as `lines` under the header of a job given up, and held from then on by the
  // store as well: the job may still be running (a quit gives up running jobs), and this record
  // goes on taking the changes of what it already made, but lets it make nothing new. The first
  // time: its name and a descriptor of the locked file; `unwritten` says why the mark could not be
  // written (empty once it is), also when asked again. None when the record had ended.
  struct HandedOver {
    std::string name;
    int fd = -1;  // -1: handed over before
    std::string unwritten;
  };
  std::optional<HandedOver> hand_over_given_up(const std::string& lines, bool at_quit, bool done);
  // The store alone keeps the record from now on: this one writes nothing more.
  void let_go();

  // Sets the trouble; tells when it changes.
  void troubled(std::string why);

  mutable std::mutex m_;
  int dir_fd_;
  std::string name_;
  int fd_;
  JobOwner owner_;
  std::string header_;
  std::size_t lines_ = 0, rewrite_at_ = 0;
  bool ended_ = false;
  std::optional<std::string> handed_;  // handed over given up: why the mark is not on disk
  std::string failed_;                 // why the last rewrite failed
  std::string trouble_;                // why a change is missing from the file; it is written whole next
  std::function<void(const std::string&)> told_;
};

class JobLogs {
 public:
  // Records live in `dir` (created when missing); a folder that is not this user's own, or cannot
  // be made, keeps nothing.
  explicit JobLogs(const std::filesystem::path& dir);
  ~JobLogs();
  JobLogs(const JobLogs&) = delete;
  JobLogs& operator=(const JobLogs&) = delete;

  // Reads what processes that ended left behind: a download's partial files that are still the
  // files it made are removed (nothing continues a download of an earlier process), and its record
  // with them; an upload's record waits
  // for the same upload to be sent again (one given up, only for its server to be reached). Run at
  // start, and again (`at_start` false) when a server is reached, for the records of another
  // process on the same data folder that ended meanwhile; a record of this process is locked by it,
  // and one being rewritten is left to its writer.
  void load(bool at_start = true);
  // Keeps `log` on disk for a job of `owner` from now on; none when nothing can be kept, and then
  // `unkept` says why.
  std::shared_ptr<JobRecord> keep(const JobOwner& owner, const std::shared_ptr<WriteLog>& log);
  std::string unkept() const;
  const std::filesystem::path& dir() const { return dir_; }
  // The log an ended process left for an upload of `owner`, taken away from the store: the new
  // job continues it, kept under a record of its own (none when nothing can be kept).
  struct Adopted {
    std::shared_ptr<WriteLog> log;
    std::shared_ptr<JobRecord> record;
  };
  std::optional<Adopted> adopt(const JobOwner& owner);

  // The job kept by `record` is given up with partial files of `log`, marked so before the caller
  // tries to remove them, so that a process ending in the middle leaves no job to continue: its
  // record waits from now on with those an ended process left, held by the caller until
  // `given_up_settled`; what stays then goes the next time its server is reached. Asked again, it
  // answers as the first time. An error: why the mark could not be written (the record then stays
  // as it was, and a later process may take it for one whose process ended).
  // `at_quit`: given up by the application quitting, not by the person. `done`: the job went
  // through, and what its record still lists is only to be named or removed.
  std::expected<void, std::string> give_up(JobRecord& record, const std::shared_ptr<WriteLog>& log,
                                           bool at_quit = false, bool done = false);
  // The caller has removed what it could of `log`: the record goes once nothing is left. `shown`:
  // what stays is said on a row of this process already, so a server reached again adds none.
  void given_up_settled(JobRecord& record, const std::shared_ptr<WriteLog>& log, bool shown = false);
  // The same for the waiting record `name`, which a job of this process stands for (a left upload
  // cancelled): it is never continued, and its partial files go the next time its server is reached.
  std::expected<void, std::string> give_up_left(const std::string& name, bool at_quit = false);
  // The server the waiting record `name` was left on, where it names one: only that server's word
  // settles what the record lists.
  std::optional<Reach> left_on(const std::string& name) const;

  // The uploads ended processes left on the server `where` (records of the older version: those of
  // the saved connection `session`), held for the caller until it says, with `settle`, whether
  // their partial files are gone (the record goes with them) or not (it waits for the next time).
  struct LeftUpload {
    std::string name;  // the record's
    JobOwner owner;
    std::shared_ptr<WriteLog> log;  // none: the record could not be read, for the reason below
    std::string unreadable;
    bool shown = false;  // a job of this process stands for it already
    bool given_up = false;  // cancelled: its partial files go, and nothing continues it
    bool at_quit = false;   // given up by the application quitting
    bool done = false;      // handed over by a job that went through
  };
  std::vector<LeftUpload> take_left_on(const Reach& where, const std::optional<std::string>& session);
  // The uploads of the saved connection `session` that wait for a server it no longer names, as
  // `where` cannot be shown to be theirs; each once per process (it is marked shown). Taken as
  // take_left_on takes them, and given back with settle.
  std::vector<LeftUpload> take_left_elsewhere(const Reach& where, const std::string& session);
  // The waiting record `name` goes on under a job of `owner` (its partial files are continued or
  // removed there); none when it is not waiting, or nothing can be kept.
  std::optional<Adopted> adopt_named(const std::string& name, const JobOwner& owner);
  // The job kept by `record` goes on for `owner`, on a server the person said is the one the record
  // names: its log is kept under a new record, and the old one goes after it (a process that ends
  // in between leaves one of them). None when nothing can be kept, or the record was handed over or
  // ended: it stays as it was.
  std::shared_ptr<JobRecord> move_record(JobRecord& record, const JobOwner& owner, const std::shared_ptr<WriteLog>& log);
  // `shown`: a job stands for it from now on, so that a server reached again adds none.
  void settle(const LeftUpload& left, bool gone, bool shown = false);

 private:
  std::shared_ptr<JobRecord> keep_locked(const JobOwner& owner, const std::shared_ptr<WriteLog>& log);

  struct Left {
    JobOwner owner;
    std::shared_ptr<WriteLog> log;
    int fd = -1;  // held locked while the log waits here
    bool taken = false;  // a reached server's clean-up is at it
    std::string unreadable;  // why the log is none
    bool shown = false;  // a job of this process stands for it
    bool given_up = false;  // the job was cancelled
    bool at_quit = false;   // by the application quitting
    bool done = false;      // or handed over as done
  };
  mutable std::mutex m_;
  std::filesystem::path dir_;
  std::string unkept_;
  int dir_fd_ = -1;
  std::map<std::string, Left> left_;  // by file name
};

// The partial files of `log` that a job of `owner` could have made; every other one is dropped from
// the log without being touched.
void keep_only_own_parts(const JobOwner& owner, WriteLog& log);

}  // namespace zd
