// The transfer queue's state machine, one table of every state and event, and the rules around it:
// ids, the limit, the view, the fresh cancel flag of each start, and paths promised to downloads.
#include <gtest/gtest.h>

#include <functional>

#include "app/core/queue.h"
#include "base/transfers.h"

using namespace zd;

namespace {

enum class Setup {
  Queued,          // added, never started
  QueuedAgain,     // started once, paused, resumed
  Running,         // started
  RunningPause,    // started, pause asked
  RunningCancel,   // started, cancel asked
  RunningResume,   // started, pause asked, then resume
  Paused,          // started, paused when its transfer stopped
  PausedUnstarted, // paused while it waited
  Done,
  Error,
  Cancelled,
};

Queue make(Setup s) {
  Queue q;
  q.add(7, std::string("sess"), "f.bin", "down", "/r/f.bin", "/l/f.bin", false);
  auto run = [&] { EXPECT_TRUE(q.start_next()); };
  switch (s) {
    case Setup::Queued: break;
    case Setup::QueuedAgain:
      run();
      q.pause(1);
      q.finish(1, Cancelled{});
      q.resume(1);
      break;
    case Setup::Running: run(); break;
    case Setup::RunningPause:
      run();
      q.pause(1);
      break;
    case Setup::RunningCancel:
      run();
      q.cancel(1);
      break;
    case Setup::RunningResume:
      run();
      q.pause(1);
      q.resume(1);
      break;
    case Setup::Paused:
      run();
      q.pause(1);
      q.finish(1, Cancelled{});
      break;
    case Setup::PausedUnstarted: q.pause(1); break;
    case Setup::Done:
      run();
      q.finish(1, std::uint64_t{5});
      break;
    case Setup::Error:
      run();
      q.finish(1, std::string("boom"));
      break;
    case Setup::Cancelled: q.cancel(1); break;
  }
  return q;
}

// What one event answered: whether it applied, and whether partial data goes.
struct Answer {
  bool applied = false;
  bool discard = false;
};
using Event = std::function<Answer(Queue&)>;

Answer ask_pause(Queue& q) { return {q.pause(1).has_value(), false}; }
Answer ask_resume(Queue& q) { return {q.resume(1).has_value(), false}; }
Answer ask_cancel(Queue& q) {
  auto a = q.cancel(1);
  return {a.has_value(), a && a->discard.has_value()};
}
Event finish(Outcome o) {
  return [o](Queue& q) {
    auto a = q.finish(1, o);
    return Answer{a.has_value(), a && a->discard};
  };
}

struct Row {
  const char* what;
  Setup from;
  Event event;
  bool applies;
  JobState to;
  bool discard = false;
  JobRequest request = JobRequest::None;
  bool flag = false;  // the cancel flag afterwards
  std::optional<std::string> error = std::nullopt;
};

}  // namespace

TEST(TransferQueue, TransitionTable) {
  using S = JobState;
  using R = JobRequest;
  const std::vector<Row> rows = {
      {"queued, paused", Setup::Queued, ask_pause, true, S::Paused},
      {"queued, cancelled before any start", Setup::Queued, ask_cancel, true, S::Cancelled, false},
      {"queued after a start, cancelled", Setup::QueuedAgain, ask_cancel, true, S::Cancelled, true, R::Pause,
       true},
      {"queued, resume does not apply", Setup::Queued, ask_resume, false, S::Queued},
      {"running, pause asked", Setup::Running, ask_pause, true, S::Running, false, R::Pause, true},
      {"running, cancel asked", Setup::Running, ask_cancel, true, S::Running, false, R::Cancel, true},
      {"running, pause replaces cancel", Setup::RunningCancel, ask_pause, true, S::Running, false, R::Pause, true},
      {"running, cancel replaces pause", Setup::RunningPause, ask_cancel, true, S::Running, false, R::Cancel, true},
      {"running, resume does not apply", Setup::Running, ask_resume, false, S::Running},
      // The flag stays set: the transfer may have seen it, and one that stops is queued again.
      {"running with pause, resumed", Setup::RunningPause, ask_resume, true, S::Running, false, R::Resume, true},
      {"running with cancel, resumed", Setup::RunningCancel, ask_resume, true, S::Running, false, R::Resume, true},
      {"running with resume, paused", Setup::RunningResume, ask_pause, true, S::Running, false, R::Pause, true},
      {"running with resume, cancelled", Setup::RunningResume, ask_cancel, true, S::Running, false, R::Cancel, true},
      {"running with resume, resume does not apply", Setup::RunningResume, ask_resume, false, S::Running, false,
       R::Resume, true},
      {"running with resume, stopped", Setup::RunningResume, finish(Cancelled{}), true, S::Queued, false, R::Resume,
       true},
      {"running with resume, finished", Setup::RunningResume, finish(std::uint64_t{42}), true, S::Done, false,
       R::Resume, true},
      {"running with resume, failed", Setup::RunningResume, finish(std::string("lost")), true, S::Error, false,
       R::Resume, true, "lost"},
      {"running, finished with bytes", Setup::Running, finish(std::uint64_t{42}), true, S::Done},
      {"running with pause, finished before it read the flag", Setup::RunningPause, finish(std::uint64_t{42}), true,
       S::Done, false, R::Pause, true},
      {"running with pause, cancelled", Setup::RunningPause, finish(Cancelled{}), true, S::Paused, false, R::Pause,
       true},
      {"running, cancelled without a request", Setup::Running, finish(Cancelled{}), true, S::Cancelled, true},
      {"running with cancel, cancelled", Setup::RunningCancel, finish(Cancelled{}), true, S::Cancelled, true,
       R::Cancel, true},
      {"running with cancel, failed", Setup::RunningCancel, finish(std::string("lost")), true, S::Cancelled, true,
       R::Cancel, true},
      // Sent to be put in place, unanswered: the server may still do it, so the row says to look.
      {"running with cancel, put in place unanswered", Setup::RunningCancel, finish(maybe_placed_text("/r/f")), true,
       S::Error, false, R::Cancel, true, maybe_placed_text("/r/f")},
      {"running with cancel, its move aside unanswered", Setup::RunningCancel,
       finish(aside_unanswered_text("/r/f", "/r/.f.0123456789ab.old")), true, S::Cancelled, true, R::Cancel, true},
      {"running, failed", Setup::Running, finish(std::string("lost")), true, S::Error, false, R::None, false,
       "lost"},
      {"running with pause, failed", Setup::RunningPause, finish(std::string("lost")), true, S::Error, false,
       R::Pause, true, "lost"},
      {"paused, resumed", Setup::Paused, ask_resume, true, S::Queued, false, R::Pause, true},
      {"paused after a start, cancelled", Setup::Paused, ask_cancel, true, S::Cancelled, true, R::Pause, true},
      {"paused while waiting, cancelled", Setup::PausedUnstarted, ask_cancel, true, S::Cancelled, false},
      {"paused, pause does not apply", Setup::Paused, ask_pause, false, S::Paused, false, R::Pause, true},
      {"error, resumed", Setup::Error, ask_resume, true, S::Queued},
      {"error, cancelled", Setup::Error, ask_cancel, true, S::Cancelled, true},
      {"error, pause does not apply", Setup::Error, ask_pause, false, S::Error, false, R::None, false, "boom"},
      {"done, pause does not apply", Setup::Done, ask_pause, false, S::Done},
      {"done, resume does not apply", Setup::Done, ask_resume, false, S::Done},
      {"done, cancel does not apply", Setup::Done, ask_cancel, false, S::Done},
      {"cancelled, pause does not apply", Setup::Cancelled, ask_pause, false, S::Cancelled},
      {"cancelled, resume does not apply", Setup::Cancelled, ask_resume, false, S::Cancelled},
      {"cancelled, cancel does not apply", Setup::Cancelled, ask_cancel, false, S::Cancelled},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Queue q = make(row.from);
    Answer a = row.event(q);
    EXPECT_EQ(a.applied, row.applies);
    EXPECT_EQ(a.discard, row.discard);
    const Job* job = q.find(1);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->state, row.to);
    EXPECT_EQ(job->request, row.request);
    EXPECT_EQ(job->cancel->load(), row.flag);
    EXPECT_EQ(job->error, row.error);
    // Every operation on an id that is not there changes nothing and answers nothing.
    EXPECT_FALSE(q.pause(99) || q.resume(99) || q.cancel(99) || q.finish(99, Cancelled{}) || q.progress(99, 1, 2));
  }
}

TEST(TransferQueue, FinishSetsTheCountsAndProgressAlwaysApplies) {
  Queue q = make(Setup::Running);
  auto v = q.progress(1, 10, 100);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->done, 10u);
  EXPECT_EQ(v->total, 100u);
  auto f = q.finish(1, std::uint64_t{90});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->view.done, 90u);
  EXPECT_EQ(f->view.total, 90u);
  EXPECT_EQ(q.progress(1, 3, 4)->state, JobState::Done);  // any state
}

TEST(TransferQueue, StartsLowestIdsUpToTheLimitWithAFreshFlagAndResumeAfterTheFirstStart) {
  Queue q;
  for (int i = 0; i < 5; ++i) q.add(1, std::nullopt, "n", "up", "/r", "/l", false);
  std::vector<std::uint32_t> started;
  while (auto s = q.start_next()) {
    started.push_back(s->job.transfer_id);
    EXPECT_FALSE(s->resume);
    EXPECT_EQ(s->job.attempts, 1u);
    EXPECT_EQ(s->job.state, JobState::Running);
  }
  EXPECT_EQ(started, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(q.running(), 3u);

  // A slot frees up: the next waiting id starts.
  auto first = q.find(1)->cancel;
  q.pause(1);
  EXPECT_TRUE(first->load());
  EXPECT_FALSE(q.start_next());  // still running until its transfer stops
  q.finish(1, Cancelled{});
  auto next = q.start_next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->job.transfer_id, 4u);

  // Resumed, it starts again with a new, clear flag and resume on; the old flag stays with the old
  // attempt.
  q.finish(4, std::uint64_t{1});
  q.resume(1);
  auto again = q.start_next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->job.transfer_id, 1u);
  EXPECT_TRUE(again->resume);
  EXPECT_EQ(again->job.attempts, 2u);
  EXPECT_NE(again->cancel, first);
  EXPECT_FALSE(again->cancel->load());
  EXPECT_EQ(q.find(1)->cancel, again->cancel);

  // An error is cleared by resume and again by the start.
  q.finish(1, std::string("gone"));
  EXPECT_EQ(q.find(1)->view().error, "gone");
  auto resumed = q.resume(1);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->state, JobState::Queued);
  EXPECT_FALSE(resumed->error);
}

TEST(TransferQueue, LimitIsKeptBetweenOneAndSix) {
  Queue q;
  EXPECT_EQ(q.limit(), 3u);
  for (auto [asked, applied] : std::vector<std::pair<std::uint64_t, std::size_t>>{
           {0, 1}, {1, 1}, {4, 4}, {6, 6}, {7, 6}, {100, 6}, {~0ull, 6}})
    EXPECT_EQ(q.set_limit(asked), applied) << asked;
}

TEST(TransferQueue, IdsAreNeverReused) {
  Queue q;
  EXPECT_EQ(q.add(1, std::nullopt, "a", "up", "/a", "/a", false).transfer_id, 1u);
  EXPECT_EQ(q.add(1, std::nullopt, "b", "up", "/b", "/b", false).transfer_id, 2u);
  q.cancel(1);
  q.cancel(2);
  EXPECT_EQ(q.clear_finished(), 2u);
  EXPECT_EQ(q.add(1, std::nullopt, "c", "up", "/c", "/c", false).transfer_id, 3u);

  // An id still in the queue is passed over; past the 32-bit end the ids wrap, passing over 0.
  q.set_next_id(3);
  EXPECT_EQ(q.add(1, std::nullopt, "d", "up", "/d", "/d", false).transfer_id, 4u);
  q.set_next_id(0xFFFFFFFFu);
  EXPECT_EQ(q.add(1, std::nullopt, "e", "up", "/e", "/e", false).transfer_id, 0xFFFFFFFFu);
  EXPECT_EQ(q.add(1, std::nullopt, "f", "up", "/f", "/f", false).transfer_id, 1u);
  std::vector<std::uint32_t> seen;
  for (auto& v : q.list()) seen.push_back(v.transfer_id);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 3, 4, 0xFFFFFFFFu}));
}

TEST(TransferQueue, ClearRemovesOnlyDoneAndCancelled) {
  Queue q;
  // One job in each state, in one queue.
  auto id = [&] { return q.add(1, std::nullopt, "n", "down", "/r", "/l", false).transfer_id; };
  std::uint32_t queued = id(), running = id(), paused = id(), done = id(), error = id(), cancelled = id();
  q.set_limit(6);
  q.pause(queued);
  while (q.start_next()) {
  }
  q.resume(queued);
  q.finish(done, std::uint64_t{1});
  q.finish(error, std::string("x"));
  q.pause(paused);
  q.finish(paused, Cancelled{});
  q.cancel(cancelled);
  q.finish(cancelled, Cancelled{});
  EXPECT_EQ(q.find(running)->state, JobState::Running);
  EXPECT_EQ(q.clear_finished(), 2u);
  EXPECT_TRUE(q.find(queued) && q.find(running) && q.find(paused) && q.find(error));
  EXPECT_FALSE(q.find(done) || q.find(cancelled));
  EXPECT_EQ(Queue().clear_finished(), 0u);
}

TEST(TransferQueue, ViewKeysInOrderAndUploadsShowNoLocalPath) {
  Queue q;
  JobView down = q.add(3, std::nullopt, "b\xC3\xA4r", "down", "/r/x", std::string("/dl/b\xC3\xA4r\xFF"), true);
  JobView up = q.add(3, std::nullopt, "up.txt", "up", "/r/up.txt", "/home/up.txt", false);
  OJson j = down.to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"transfer_id", "term_id", "name", "direction", "done", "total", "state",
                                            "error", "local", "is_dir"}));
  EXPECT_EQ(j["state"], "queued");
  EXPECT_EQ(j["error"], nullptr);
  EXPECT_EQ(j["is_dir"], true);
  EXPECT_EQ(j["local"], "/dl/b\xC3\xA4r\xEF\xBF\xBD");  // bytes that are not UTF-8 replaced
  EXPECT_EQ(up.to_json()["local"], nullptr);
}

// Two downloads of one name, the second queued before the first has written anything: the first
// one's path counts as taken until it is done or given up.
TEST(TransferQueue, PathsOfUnfinishedDownloadsAreTaken) {
  Queue q;
  q.add(1, std::nullopt, "a", "down", "/r/a", "/dl/a", false);
  q.add(1, std::nullopt, "b", "up", "/r/b", "/dl/b", false);
  EXPECT_TRUE(q.local_taken("/dl/a"));
  EXPECT_FALSE(q.local_taken("/dl/b")) << "an upload reads its path, it does not write it";
  q.start_next();
  q.finish(1, Cancelled{});
  EXPECT_FALSE(q.local_taken("/dl/a"));
}

TEST(TransferQueue, AnUnfinishedUploadHoldsItsRemotePathOnItsServer) {
  Queue q;
  q.add(1, std::string("box"), "d", "up", "/r/d", "/l/d", true);
  q.add(1, std::string("box"), "f", "up", "/r/f", "/l/f", false);
  q.add(1, std::string("box"), "g", "down", "/r/g", "/dl/g", false);
  q.add(1, std::string("box"), "l", "up", "/r/link", "/l/l", false, "/r/target");  // a link, resolved
  struct Case {
    std::uint32_t term;
    std::optional<std::string> session;
    const char* remote;
    bool taken;
  } cases[] = {
      {1, std::nullopt, "/r/f", true},
      {2, std::string("box"), "/r/f", true},  // another tab of the same saved connection
      {2, std::string("other"), "/r/f", false},
      {2, std::nullopt, "/r/f", false},
      {1, std::nullopt, "/r/d/inner.txt", true},  // inside a folder being uploaded
      {1, std::nullopt, "/r", true},              // a folder holding one
      {1, std::nullopt, "/r/dd", false},
      {1, std::nullopt, "/r/g", false},  // a download reads the remote path
      {1, std::nullopt, "/r//f", true},  // written another way
      {1, std::nullopt, "/r/./f/", true},
      {1, std::nullopt, "//r/d/./inner.txt", true},
      {1, std::nullopt, "/r/target", true},  // where the link leads
      {1, std::nullopt, "/r/./dd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(q.upload_holding(c.term, c.session, c.remote) != nullptr, c.taken) << c.remote;
  q.start_next();
  q.start_next();
  q.finish(2, std::uint64_t{1});
  EXPECT_FALSE(q.upload_holding(1, std::nullopt, "/r/f"));
  q.finish(1, Cancelled{});
  EXPECT_FALSE(q.upload_holding(1, std::nullopt, "/r/d/inner.txt"));
}
