#include "app/core/queue.h"

#include <algorithm>

#include "base/transfers.h"
#include "base/unicode.h"

namespace zd {

std::string_view state_text(JobState s) {
  switch (s) {
    case JobState::Queued: return "queued";
    case JobState::Running: return "running";
    case JobState::Paused: return "paused";
    case JobState::Done: return "done";
    case JobState::Error: return "error";
    case JobState::Cancelled: return "cancelled";
  }
  return "error";
}

OJson JobView::to_json() const {
  OJson j;
  j["transfer_id"] = transfer_id;
  j["term_id"] = term_id;
  j["name"] = name;
  j["direction"] = direction;
  j["done"] = done;
  j["total"] = total;
  j["state"] = state_text(state);
  j["error"] = error ? OJson(*error) : OJson(nullptr);
  j["local"] = local ? OJson(*local) : OJson(nullptr);
  j["is_dir"] = is_dir;
  return j;
}

JobView Job::view() const {
  // Views are made under the queue's mutex, so this order is the order of the changes they show.
  static std::atomic<std::uint64_t> made{0};
  JobView v;
  v.revision = ++made;
  v.transfer_id = transfer_id;
  v.term_id = term_id;
  v.name = name;
  v.direction = direction;
  v.done = done;
  v.total = total;
  v.state = state;
  v.error = error;
  if (direction == "down") v.local = unicode::lossy(local.string());
  v.is_dir = is_dir;
  return v;
}

JobView Queue::add(std::uint32_t term_id, std::optional<std::string> session_id, std::string name,
                   std::string direction, std::string remote, std::filesystem::path local, bool is_dir,
                   std::optional<std::string> resolved) {
  // Ids grow by one and wrap; one still in the queue is passed over, so no two jobs share an id.
  std::uint32_t id = next_id_;
  while (id == 0 || jobs_.contains(id)) ++id;
  next_id_ = id + 1;
  Job job;
  job.transfer_id = id;
  job.term_id = term_id;
  job.session_id = std::move(session_id);
  job.name = std::move(name);
  job.direction = std::move(direction);
  job.resolved = resolved ? std::move(*resolved) : remote;
  job.remote = std::move(remote);
  job.local = std::move(local);
  job.is_dir = is_dir;
  JobView v = job.view();
  jobs_.emplace(id, std::move(job));
  return v;
}

std::vector<JobView> Queue::list() const {
  std::vector<JobView> out;
  out.reserve(jobs_.size());
  for (const auto& [id, job] : jobs_) out.push_back(job.view());
  return out;
}

std::size_t Queue::running() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(jobs_, [](const auto& e) { return e.second.state == JobState::Running; }));
}

std::optional<Queue::Started> Queue::start_next() {
  if (running() >= limit_) return std::nullopt;
  auto it = std::ranges::find_if(jobs_, [](const auto& e) { return e.second.state == JobState::Queued; });
  if (it == jobs_.end()) return std::nullopt;
  Job& job = it->second;
  bool resume = job.attempts > 0;
  job.state = JobState::Running;
  job.error.reset();
  job.request = JobRequest::None;
  // A fresh flag: a pause or cancel of an earlier attempt never reaches this one.
  job.cancel = std::make_shared<std::atomic<bool>>(false);
  ++job.attempts;
  return Started{job, job.cancel, resume};
}

std::optional<JobView> Queue::progress(std::uint32_t id, std::uint64_t done, std::uint64_t total) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  it->second.done = done;
  it->second.total = total;
  return it->second.view();
}

namespace {

constexpr std::string_view NO_SUCH_TRANSFER = "There is no such transfer.";

// Why `job` cannot be `acted` ("paused", "resumed", "cancelled") now.
std::string cannot(const Job& job, std::string_view acted) {
  std::string_view now;
  switch (job.state) {
    case JobState::Queued: now = "is waiting to start"; break;
    case JobState::Running: now = "is running"; break;
    case JobState::Paused: now = "is paused"; break;
    case JobState::Done: now = "is done"; break;
    case JobState::Error: now = "has failed"; break;
    case JobState::Cancelled: now = "was cancelled"; break;
  }
  return "The transfer of " + job.name + " " + std::string(now) + ", so it cannot be " + std::string(acted) + ".";
}

}  // namespace

std::expected<JobView, std::string> Queue::pause(std::uint32_t id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::unexpected(std::string(NO_SUCH_TRANSFER));
  Job& job = it->second;
  switch (job.state) {
    case JobState::Queued:
      job.state = JobState::Paused;
      return job.view();
    case JobState::Running:
      job.request = JobRequest::Pause;
      job.cancel->store(true);
      return job.view();
    default:
      return std::unexpected(cannot(job, "paused"));
  }
}

std::expected<JobView, std::string> Queue::resume(std::uint32_t id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::unexpected(std::string(NO_SUCH_TRANSFER));
  Job& job = it->second;
  // A running job asked to stop goes on: its flag stays set, as the transfer may be stopping
  // already, and one that stops starts again.
  if (job.state == JobState::Running && (job.request == JobRequest::Pause || job.request == JobRequest::Cancel)) {
    job.request = JobRequest::Resume;
    return job.view();
  }
  if (job.state != JobState::Paused && job.state != JobState::Error) return std::unexpected(cannot(job, "resumed"));
  job.state = JobState::Queued;
  job.error.reset();
  return job.view();
}

std::expected<Queue::CancelAnswer, std::string> Queue::cancel(std::uint32_t id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::unexpected(std::string(NO_SUCH_TRANSFER));
  Job& job = it->second;
  switch (job.state) {
    case JobState::Running:
      job.request = JobRequest::Cancel;
      job.cancel->store(true);
      return CancelAnswer{job.view(), std::nullopt};
    case JobState::Queued:
    case JobState::Paused:
    case JobState::Error: {
      // Taken with the failure it ended on: that tells what its partial files may have become.
      std::optional<Job> discard;
      if (job.attempts > 0) discard = job;
      job.state = JobState::Cancelled;
      job.error.reset();
      return CancelAnswer{job.view(), std::move(discard)};
    }
    default:
      return std::unexpected(cannot(job, "cancelled"));
  }
}

std::optional<Queue::FinishAnswer> Queue::finish(std::uint32_t id, const Outcome& outcome,
                                                 std::optional<std::string> note) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  Job& job = it->second;
  bool discard = false;
  if (const auto* bytes = std::get_if<std::uint64_t>(&outcome)) {
    job.state = JobState::Done;
    job.done = job.total = *bytes;
    job.error = std::move(note);
  } else if (std::holds_alternative<Cancelled>(outcome)) {
    if (job.request == JobRequest::Resume) {
      // Stopped for a pause or cancel taken back: it waits for a slot again.
      job.state = JobState::Queued;
    } else if (job.request == JobRequest::Pause) {
      job.state = JobState::Paused;
    } else {
      job.state = JobState::Cancelled;
      discard = true;
    }
  } else if (job.request == JobRequest::Cancel && !says_maybe_placed(std::get<std::string>(outcome))) {
    // The user gave it up; how the last attempt failed no longer matters. A put-in-place step the
    // server was sent may still be carried out: that is not given up, and the row says to look.
    job.state = JobState::Cancelled;
    discard = true;
  } else {
    job.state = JobState::Error;
    job.error = std::get<std::string>(outcome) + (note ? " " + *note : "");
  }
  return FinishAnswer{job.view(), discard};
}

std::size_t Queue::clear_finished() {
  return std::erase_if(jobs_, [](const auto& e) {
    return e.second.state == JobState::Done || e.second.state == JobState::Cancelled;
  });
}

void Queue::move_to(std::uint32_t id, std::uint32_t term_id) {
  if (auto it = jobs_.find(id); it != jobs_.end()) it->second.term_id = term_id;
}

void Queue::keep(std::uint32_t id, std::shared_ptr<JobRecord> kept) {
  if (auto it = jobs_.find(id); it != jobs_.end()) it->second.kept = std::move(kept);
}

void Queue::ask(std::uint32_t id, std::optional<Reach> reach) {
  if (auto it = jobs_.find(id); it != jobs_.end()) it->second.asked = std::move(reach);
}

void Queue::go_on_from(std::uint32_t id, std::shared_ptr<ssh::WriteLog> log, std::shared_ptr<JobRecord> kept) {
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.attempts > 0) return;
  it->second.written = std::move(log);
  it->second.kept = std::move(kept);
  it->second.attempts = 1;
}

JobView Queue::add_left(std::uint32_t term_id, std::optional<std::string> session_id, const JobOwner& owner,
                        std::shared_ptr<ssh::WriteLog> log, std::string error, JobState state,
                        std::string left, bool elsewhere) {
  std::filesystem::path local(owner.local);
  JobView added = add(term_id, std::move(session_id), unicode::lossy(local.filename().string()), owner.direction,
                      owner.remote, local, owner.is_dir);
  Job& job = jobs_.at(added.transfer_id);
  job.written = std::move(log);
  job.left = std::move(left);
  job.elsewhere = elsewhere;
  job.attempts = 1;
  job.state = state;
  job.error = std::move(error);
  return job.view();
}

void Queue::take_over(std::uint32_t id, std::shared_ptr<ssh::WriteLog> log, std::shared_ptr<JobRecord> kept) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  it->second.written = std::move(log);
  it->second.kept = std::move(kept);
  it->second.left.clear();
  it->second.elsewhere = false;
}

std::optional<JobView> Queue::warn(std::uint32_t id, const std::string& text) {
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.state != JobState::Running) return std::nullopt;
  if (text.empty())
    it->second.error.reset();
  else
    it->second.error = text;
  return it->second.view();
}

std::optional<JobView> Queue::tell(std::uint32_t id, std::string text) {
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.state != JobState::Cancelled) return std::nullopt;
  it->second.error = std::move(text);
  return it->second.view();
}

std::vector<Job> Queue::give_up_all() {
  std::vector<Job> out;
  for (auto& [id, job] : jobs_) {
    if (job.state == JobState::Done || job.state == JobState::Cancelled) continue;
    if (auto answer = cancel(id); answer && answer->discard) out.push_back(std::move(*answer->discard));
  }
  return out;
}

bool Queue::local_taken(const std::filesystem::path& local) const {
  return std::ranges::any_of(jobs_, [&](const auto& e) {
    const Job& j = e.second;
    return j.direction == "down" && j.state != JobState::Done && j.state != JobState::Cancelled && j.local == local;
  });
}

namespace {

// A remote path without empty and "." steps: "/r//d/./f/" is "/r/d/f". ".." stays, as only the
// server knows where it leads.
std::string plain_path(std::string_view p) {
  std::string out = p.starts_with('/') ? "/" : "";
  while (!p.empty()) {
    std::size_t slash = p.find('/');
    std::string_view step = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
    if (step.empty() || step == ".") continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += step;
  }
  return out;
}

}  // namespace

bool Queue::overlap(std::string_view a, std::string_view b) {
  std::string x = plain_path(a), y = plain_path(b);
  auto within = [](std::string_view inner, std::string_view outer) {
    if (outer == "/") return inner.size() > 1 && inner.starts_with('/');
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
  };
  return x == y || within(x, y) || within(y, x);
}

const Job* Queue::upload_holding(std::uint32_t term_id, const std::optional<std::string>& session_id,
                                std::string_view remote) const {
  for (const auto& [id, j] : jobs_) {
    if (j.direction != "up" || j.state == JobState::Done || j.state == JobState::Cancelled) continue;
    bool same_server = j.term_id == term_id || (session_id && j.session_id == session_id);
    if (same_server && overlap(j.resolved, remote)) return &j;
  }
  return nullptr;
}

std::size_t Queue::set_limit(std::uint64_t limit) {
  limit_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, MIN_LIMIT, MAX_LIMIT));
  return limit_;
}

const Job* Queue::find(std::uint32_t id) const {
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : &it->second;
}

}  // namespace zd
