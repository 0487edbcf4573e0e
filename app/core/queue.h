// The application-wide transfer queue as a plain state machine: jobs, their states, the requests of
// the user, and the view the interface receives. It does no input or output and emits nothing; the
// runner and the transfer commands call it under the queue's mutex and announce what it answers.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/core/job_logs.h"
#include "base/json.h"
#include "ssh/sftp_client.h"

namespace zd {

enum class JobState { Queued, Running, Paused, Done, Error, Cancelled };
std::string_view state_text(JobState s);

// What the user asked of a running job. Resume: it was asked to pause or cancel, then to go on;
// its transfer may have seen the stop already, and then starts again.
enum class JobRequest { None, Pause, Cancel, Resume };

// One transfer as the interface sees it: the payload of "sftp-progress".
struct JobView {
  std::uint32_t transfer_id = 0;
  std::uint32_t term_id = 0;
  std::string name;
  std::string direction;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  JobState state = JobState::Queued;
  std::optional<std::string> error;
  std::optional<std::string> local;  // downloads only
  bool is_dir = false;
  // When the view was made: a later view of a job shows a later state of it. Not sent.
  std::uint64_t revision = 0;

  OJson to_json() const;
  bool operator==(const JobView& o) const {
    return transfer_id == o.transfer_id && term_id == o.term_id && name == o.name && direction == o.direction &&
           done == o.done && total == o.total && state == o.state && error == o.error && local == o.local &&
           is_dir == o.is_dir;
  }
};

struct Job {
  std::uint32_t transfer_id = 0;
  std::uint32_t term_id = 0;
  std::optional<std::string> session_id;  // the saved connection the tab was opened from
  std::string name;
  std::string direction;  // "up" or "down"
  std::string remote;
  // For an upload: where the server puts `remote`, its folder and a link at its name resolved, so
  // that two ways of naming one place are one path (`remote` when nothing was resolved).
  std::string resolved;
  std::filesystem::path local;
  bool is_dir = false;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  JobState state = JobState::Queued;
  std::optional<std::string> error;
  JobRequest request = JobRequest::None;
  ssh::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::uint32_t attempts = 0;
  // The remote files this job has opened for writing, over all its attempts: a resumed upload
  // continues only those, and only those are its partial data.
  std::shared_ptr<ssh::WriteLog> written = std::make_shared<ssh::WriteLog>();
  // The log kept on disk, from the job's first start until nothing of it is left to continue.
  std::shared_ptr<JobRecord> kept;
  // The waiting record of the upload an ended process left that this job stands for: cancelling
  // the job gives it up.
  std::string left;
  // That record waits for a server this job's connection no longer names: the job's first start
  // takes it over, going on from its partial files here (the person said it is the same server).
  bool elsewhere = false;
  // The server the job's connection reached when its row asked whether it is the one its record
  // names: a Resume while it still reaches that server is the person's yes.
  std::optional<Reach> asked;

  JobView view() const;
};

// How one attempt of a job ended.
struct Cancelled {};
using Outcome = std::variant<std::uint64_t, Cancelled, std::string>;  // bytes done, cancelled, failure

class Queue {
 public:
  static constexpr std::size_t START_LIMIT = 3;
  static constexpr std::size_t MIN_LIMIT = 1;
  static constexpr std::size_t MAX_LIMIT = 6;

  struct Started {
    Job job;  // a copy, as it stood when it started
    ssh::CancelFlag cancel;
    bool resume = false;
  };
  struct CancelAnswer {
    JobView view;
    std::optional<Job> discard;  // the job whose partial data goes now
  };
  struct FinishAnswer {
    JobView view;
    bool discard = false;
  };

  JobView add(std::uint32_t term_id, std::optional<std::string> session_id, std::string name,
              std::string direction, std::string remote, std::filesystem::path local, bool is_dir,
              std::optional<std::string> resolved = std::nullopt);
  std::vector<JobView> list() const;
  std::size_t running() const;
  std::optional<Started> start_next();
  std::optional<JobView> progress(std::uint32_t id, std::uint64_t done, std::uint64_t total);
  // Each ends the job in its own state whatever was asked before; one that cannot act (no such
  // job, or one in a state it cannot leave that way) answers the sentence saying why.
  std::expected<JobView, std::string> pause(std::uint32_t id);
  std::expected<JobView, std::string> resume(std::uint32_t id);
  std::expected<CancelAnswer, std::string> cancel(std::uint32_t id);
  // `note`: what the transfer could not check or keep, shown as the error text of a job done, and
  // after the failure of one that failed.
  std::optional<FinishAnswer> finish(std::uint32_t id, const Outcome& outcome,
                                     std::optional<std::string> note = std::nullopt);
  std::size_t clear_finished();
  // The job now runs on another tab of its saved connection.
  void move_to(std::uint32_t id, std::uint32_t term_id);
  // The job's log is kept on disk by `kept`.
  void keep(std::uint32_t id, std::shared_ptr<JobRecord> kept);
  // The job's row asks whether `reach` is the server its record names (none: it asks nothing).
  void ask(std::uint32_t id, std::optional<Reach> reach);
  // The job goes on from what an earlier process of the application left of it: its first start
  // continues, as a resume does.
  void go_on_from(std::uint32_t id, std::shared_ptr<ssh::WriteLog> log, std::shared_ptr<JobRecord> kept);
  // An upload an ended process of the application left unfinished, shown failed with `error` on
  // the tab that reached its server: Resume sends it again, going on from `log`. One that was
  // cancelled is shown cancelled, with `error` as what was done with what it left.
  // `left`: the record that waits for its partial files to go, when it does.
  JobView add_left(std::uint32_t term_id, std::optional<std::string> session_id, const JobOwner& owner,
                   std::shared_ptr<ssh::WriteLog> log, std::string error, JobState state = JobState::Error,
                   std::string left = {}, bool elsewhere = false);
  // The job goes on from the waiting record it stood for, now kept under its own.
  void take_over(std::uint32_t id, std::shared_ptr<ssh::WriteLog> log, std::shared_ptr<JobRecord> kept);
  // What a running job's row says at once (empty: nothing any more), such as a record of its
  // partial files that cannot be written; none when the job is not running.
  std::optional<JobView> warn(std::uint32_t id, const std::string& text);
  // What was done with what a cancelled job left, shown with it.
  std::optional<JobView> tell(std::uint32_t id, std::string text);
  // Every job not yet done or given up is given up (at quit): a running one is asked to stop, and
  // the others that had started come back for their partial data to be removed.
  std::vector<Job> give_up_all();

  // Whether a download that has not finished or been given up writes to `local`: such a path is
  // taken even though nothing exists there yet.
  bool local_taken(const std::filesystem::path& local) const;
  // The same for uploads: the upload that has not finished or been given up and writes `remote`
  // (or a folder holding it, or a file inside it) on the server of the tab or saved connection
  // given, or null. Paths compare by their resolved form; "//", "/./" and a trailing "/" do not count.
  const Job* upload_holding(std::uint32_t term_id, const std::optional<std::string>& session_id,
                            std::string_view remote) const;
  // Whether two remote paths name one place, or one lies inside the other.
  static bool overlap(std::string_view a, std::string_view b);

  std::size_t limit() const { return limit_; }
  // 0 becomes 1, above 6 becomes 6; answers the limit applied.
  std::size_t set_limit(std::uint64_t limit);
  std::uint32_t next_id() const { return next_id_; }
  const Job* find(std::uint32_t id) const;

  // Only for tests of the id wrap.
  void set_next_id(std::uint32_t id) { next_id_ = id; }

 private:
  std::map<std::uint32_t, Job> jobs_;
  std::size_t limit_ = START_LIMIT;
  std::uint32_t next_id_ = 1;
};

}  // namespace zd
