#include "app/terms/writer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "term/fd.h"

namespace zd::commands {

namespace {

struct Job {
  Bytes data;
  std::optional<term::TermResult<>> result;
  std::shared_ptr<rt::Signal> done = std::make_shared<rt::Signal>();
};

}  // namespace

struct TabWriter::State {
  WriteFn write;
  std::shared_ptr<TabActivity> activity;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Job>> jobs;
  bool running = false;  // a thread serves the queue
  bool stopped = false;
};

namespace {

// `token` keeps the quit waiting until this thread is done.
void serve(std::shared_ptr<TabWriter::State> s, std::shared_ptr<TabActivity::Token> /*token*/) {
  term::name_this_thread("tab writer");
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock l(s->m);
      s->cv.wait(l, [&] { return !s->jobs.empty() || s->stopped; });
      if (s->jobs.empty()) {
        s->running = false;
        break;
      }
      job = std::move(s->jobs.front());
      s->jobs.pop_front();
    }
    job->result = s->write(job->data);
    job->done->fire();
  }
  // The write function holds the transport; it goes with the thread, not with the last command.
  std::lock_guard l(s->m);
  s->write = nullptr;
}

}  // namespace

TabWriter::TabWriter(WriteFn write, std::shared_ptr<TabActivity> activity) : s_(std::make_shared<State>()) {
  s_->write = std::move(write);
  s_->activity = std::move(activity);
}

TabWriter::~TabWriter() { stop(); }

rt::Task<term::TermResult<>> TabWriter::write(Bytes data) {
  auto job = std::make_shared<Job>();
  job->data = std::move(data);
  std::optional<std::string> failed;
  {
    std::lock_guard l(s_->m);
    if (s_->stopped) {
      failed = term::sys_text(EBADF);
    } else {
      s_->jobs.push_back(job);
      if (!s_->running) {
        if (auto err = term::start_detached(serve, s_, s_->activity->hold())) {
          s_->jobs.pop_back();
          failed = *err;
        } else {
          s_->running = true;
        }
      }
    }
  }
  if (failed) {
    term::TermResult<> refused = std::unexpected(term::TermError::message(*failed));
    co_return refused;
  }
  s_->cv.notify_one();
  co_await rt::Signal::wait(job->done);
  term::TermResult<> r = std::move(*job->result);
  co_return r;
}

void TabWriter::stop() {
  {
    std::lock_guard l(s_->m);
    s_->stopped = true;
    if (!s_->running) s_->write = nullptr;
  }
  s_->cv.notify_all();
}

}  // namespace zd::commands
