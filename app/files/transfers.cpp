#include "app/files/transfers.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <future>
#include <mutex>

#include "app/files/file_commands.h"
#include "base/transfers.h"
#include "ssh/connection.h"
#include "ssh/sftp_session.h"
#include "base/unicode.h"

namespace zd::transfers {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

#ifdef ZD_TEST_HOOKS
std::mutex hook_mutex;
std::function<void(std::uint32_t, std::uint64_t)>& hook_slot() {
  static std::function<void(std::uint32_t, std::uint64_t)> h;
  return h;
}
#endif

struct LastProgress {
  std::atomic<std::uint64_t> done{0}, total{0};
  std::atomic<bool> seen{false};
};

bool has_file_connection(const Term& t) {
  return std::holds_alternative<SshTerm>(t) || std::holds_alternative<std::shared_ptr<ftp::FtpClient>>(t);
}

// A tab whose SSH connection has ended stays open until it is closed or reconnected; nothing runs
// on it. (An FTP tab connects again by itself.)
bool dropped(const Term& t) {
  const auto* ssh = std::get_if<SshTerm>(&t);
  return ssh && (!ssh->connection || ssh->connection->target_ended());
}

bool usable(const Term& t) { return has_file_connection(t) && !dropped(t); }
bool tab_dropped(AppState& st, std::uint32_t term) {
  return st.terms.with([&](auto& terms) {
    auto it = terms.find(term);
    return it != terms.end() && dropped(it->second);
  });
}

// When a records folder takes changes again: a full one once there is room, any other (read-only,
// not this user's to write) once it can be written.
std::string once_writable(const std::string& why) {
  const bool full = why.find("(os error " + std::to_string(ENOSPC) + ")") != std::string::npos ||
                    why.find("(os error " + std::to_string(EDQUOT) + ")") != std::string::npos;
  return full ? "once there is room" : "once the folder can be written to again";
}

// What a running row says when its record cannot be made, or cannot take a change.
std::string unkept_text(const std::string& why) {
  std::string when = once_writable(why);
  when[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(when[0])));
  return "The record of this transfer's partial files cannot be kept (" + why +
         "): should the application end before the transfer does, they would stay where they are. " + when +
         ", Pause and Resume keep it.";
}
std::string unwritten_text(const std::string& why) {
  return "The record of this transfer's partial files cannot be written (" + why +
         "): should the application end before the transfer does, the newest of them would stay where they are. "
         "It is written again with the next change " + once_writable(why) + ".";
}

rt::Task<void> tell_trouble(shell::App& app, std::weak_ptr<AppState> weak, std::uint32_t id, std::string text) {
  auto st = weak.lock();
  if (!st) co_return;
  if (auto view = st->queue.with([&](Queue& q) { return q.warn(id, text); })) emit(app, *st, *view);
}


// Keeps the count of transfer tasks under way, which the quit waits on.
struct Alive {
  explicit Alive(AppState& st) : st_(st) { ++st_.transfers_alive; }
  ~Alive() { --st_.transfers_alive; }
  AppState& st_;
};

// What a job is told where its connection reaches another server than its record's, and the server
// its row asks about.
struct Elsewhere {
  std::string text;
  std::optional<Reach> ask;
};
Elsewhere other_server_text(AppState& st, const Job& job);
std::optional<Reach> recorded_reach(const Job& job);
std::vector<std::uint32_t> job_terms(AppState& st, const Job& job, bool anywhere);
std::string folder_of(const Job& job);

// A record that cannot take a change (a full or read-only folder) is said on the job's row at once.
void tell_trouble_of(shell::App& app, const std::shared_ptr<AppState>& st, std::uint32_t id, JobRecord& kept) {
  std::weak_ptr<AppState> weak = st;
  auto dir = st->job_logs ? st->job_logs->dir() : fs::path();
  kept.on_trouble([app = &app, weak, id, dir](const std::string& why) {
    rt::spawn(tell_trouble(*app, weak, id, why.empty() ? std::string() : unwritten_text((dir / why).string())),
              "transfer record trouble");
  });
}

// The job's row asked whether the server its connection reaches now is the one its record names,
// and the person pressed Resume: where a tab of the connection still reaches the server it asked
// about, the job's record names that server from now on, and the job goes on there.
void go_on_where_asked(shell::App& app, const std::shared_ptr<AppState>& st, Job& job) {
  const Reach asked = *job.asked;
  job.asked.reset();
  if (!job.kept || !st->job_logs) return;
  for (std::uint32_t term : job_terms(*st, job, true)) {
    if (reach_of_tab(*st, term) != asked) continue;
    JobOwner owner = job.kept->owner();
    owner.reach = asked;
    if (auto moved = st->job_logs->move_record(*job.kept, owner, job.written)) {
      st->queue.with([&](Queue& q) { q.keep(job.transfer_id, moved); });
      job.kept = std::move(moved);
      tell_trouble_of(app, st, job.transfer_id, *job.kept);
    }
    return;
  }
}

// A failed attempt's sentence with what the person can do when the link is the cause: a session
// that ended is not used again, and the next attempt runs on a live tab of the connection.
std::string what_to_do(AppState& st, const Job& job, const Files& files, const std::string& failure) {
  const auto* sftp = std::get_if<Files::Sftp>(&files.client());
  if (!sftp || !*sftp) return failure;
  if ((*sftp)->ended()) {
    // Another tab, as the job's own may not yet be known to have dropped.
    Job elsewhere = job;
    elsewhere.term_id = 0;
    if (live_term(st, elsewhere)) return "The connection to the server dropped during this transfer (" + failure +
                                   "). Press Resume to go on over the connection's open tab.";
    return "The connection to the server dropped during this transfer (" + failure +
           "). Press Reconnect on its tab (or open the connection again), then press Resume.";
  }
  if (failure == ssh::detail::SFTP_NO_ANSWER)
    return "The server stopped answering during this transfer (" + failure +
           "). Press Resume once it answers again; the transfer goes on from where it stopped.";
  return failure;
}

rt::Task<void> run(shell::App& app, std::shared_ptr<AppState> st, Queue::Started started) {
  Alive alive(*st);
  Job job = std::move(started.job);
  if (job.asked) go_on_where_asked(app, st, job);
  // A tab that is still there with its connection gone is not one to open again.
  Outcome outcome = std::string(tab_dropped(*st, job.term_id) ? TAB_DROPPED : TAB_CLOSED);
  Elsewhere other = other_server_text(*st, job);
  if (!other.text.empty()) outcome = other.text;
  bool ran = false;
  // A tab can close between finding it and opening its file session: then the next live tab of
  // the connection is tried, and with none left the job ends as a closed tab's job does.
  for (auto term = live_term(*st, job); term;) {
    if (*term != job.term_id) {
      st->queue.with([&](Queue& q) { q.move_to(job.transfer_id, *term); });
      job.term_id = *term;
    }
    auto files = co_await commands::tab_files(*st, *term);
    if (!files) {
      if (auto again = live_term(*st, job); again != term) {
        term = again;
        continue;
      }
      // Said in the words of the transfer's row, whose button is Resume.
      outcome = files.error() == commands::TAB_DROPPED ? std::string(TAB_DROPPED) : files.error();
    } else {
      // The last counts the transfer reported, whether or not they went out: an attempt that fails
      // or stops shows what it really moved, not the report before the throttle held the rest back.
      auto last = std::make_shared<LastProgress>();
      ssh::ProgressFn progress = [last, shown = throttle_progress(app, st, job.transfer_id)](std::uint64_t done,
                                                                                            std::uint64_t total) {
        last->done.store(done);
        last->total.store(total);
        last->seen.store(true);
        shown(done, total);
      };
      ran = true;
      std::expected<std::uint64_t, FErr> r = 0;
      // Partial data always stays: a pause resumes from it, and a cancel is cleaned up below.
      if (job.direction == "down")
        r = co_await files->download_opts(job.remote, job.local, progress, started.cancel, started.resume, true,
                                          job.is_dir, job.written);
      else
        r = co_await files->upload_opts(job.local, job.remote, progress, started.cancel, started.resume, true,
                                        job.is_dir, job.written);
      if (!r && last->seen.load())
        st->queue.with([&](Queue& q) { q.progress(job.transfer_id, last->done.load(), last->total.load()); });
      if (r)
        outcome = *r;
      else if (r.error().is_cancelled())
        outcome = Cancelled{};
      else
        outcome = what_to_do(*st, job, *files, r.error().text());
    }
    break;
  }
  // The row asks only where the job did not run.
  st->queue.with([&](Queue& q) { q.ask(job.transfer_id, ran ? std::nullopt : other.ask); });
  // What the transfer could not check is said with the job once it is done.
  std::optional<std::string> note;
  for (const std::string& n : job.written ? job.written->notes() : std::vector<std::string>{})
    note = note ? *note + " " + n : n;
  if (job.kept && st->job_logs)
    if (std::string why = job.kept->trouble(); !why.empty()) {
      std::string n = unwritten_text((st->job_logs->dir() / why).string());
      note = note ? *note + " " + n : n;
    }
  auto finished = st->queue.with([&](Queue& q) { return q.finish(job.transfer_id, outcome, note); });
  if (finished) {
    if (finished->discard) {
      std::optional<std::string> said = co_await discard_partial(st, job, &app);
      if (said)
        if (auto told = st->queue.with([&](Queue& q) { return q.tell(job.transfer_id, *said); })) finished->view = *told;
    }
    if (finished->view.state == JobState::Done && job.kept) {
      if (job.written && !job.written->parts().empty() && st->job_logs) {
        // Done, with old files it moved aside still there (kept for the person, or their removal
        // refused), named on the row: the record waits for the next reach of the server, which
        // removes or names them again until they are gone. Nothing is left to continue.
        (void)st->job_logs->give_up(*job.kept, job.written, false, true);
        st->job_logs->given_up_settled(*job.kept, job.written, true);
      } else {
        // Done: nothing is left to continue or remove. A quit may have marked it given up meanwhile.
        job.kept->end();
        if (st->job_logs) st->job_logs->given_up_settled(*job.kept, job.written);
      }
    }
    emit(app, *st, finished->view);
  }
  pump(app, st);
}

// What a job's record on disk belongs to. An upload whose server is not known has none: no later
// process could tell where its partial files lie.
std::optional<JobOwner> owner_of(AppState& st, const Job& job) {
  auto reach = reach_of_tab(st, job.term_id);
  if (job.direction == "up" && !job.session_id && !reach) return std::nullopt;
  return JobOwner{job.session_id.value_or(""), job.direction, job.local.string(), job.remote, job.is_dir, reach};
}

// A list of remote paths as a sentence shows it: the first few of many.
std::string listed(const std::vector<std::string>& paths) {
  constexpr std::size_t NAMED = 10;
  std::string out;
  for (std::size_t i = 0; i < std::min(paths.size(), NAMED); ++i) out += (i ? ", " : "") + unicode::lossy(paths[i]);
  if (paths.size() > NAMED) out += " and " + std::to_string(paths.size() - NAMED) + " more";
  return out;
}

// Whether `files` speaks SFTP, where a request the server never answered may still be carried out
// after another session looked.
bool over_sftp(const Files& files) {
  const auto* sftp = std::get_if<Files::Sftp>(&files.client());
  return sftp && *sftp;
}

// What is said of a name found free that a request never answered may still fill: an old file's
// move aside, or a partial file's create.
std::string pending_text(const ssh::WriteLog::Part& p) {
  if (p.aside) return aside_pending_text(unicode::lossy(*p.aside), unicode::lossy(p.path));
  return create_pending_text(unicode::lossy(p.path));
}

// What the clean-up at a reach of the server did with what an upload left there. Pairs are (where
// an old file was moved aside, the name it was moved from).
struct LeftFate {
  std::vector<std::string> removed;     // partial files removed
  std::vector<std::string> in_place;    // targets found holding the upload
  std::vector<std::pair<std::string, std::string>> put_back, old_removed, kept;
  std::vector<std::string> replaced;    // names that now hold something other than a file
  std::vector<std::string> stayed;      // could not be removed: tried again at the next reach
  std::vector<std::string> old_stayed;  // old files that could not be removed, likewise
  std::vector<std::pair<std::string, std::string>> not_back;  // old files that could not be put back
  std::vector<std::string> pending;     // names a request never answered may still fill, as said
  bool anything() const {
    return !removed.empty() || !in_place.empty() || !put_back.empty() || !old_removed.empty() || !kept.empty() ||
           !replaced.empty() || !stayed.empty() || !old_stayed.empty() || !not_back.empty();
  }
};

std::string kept_text(const std::vector<std::pair<std::string, std::string>>& kept);

// What became of each old file the upload moved aside, and what is at the targets.
std::string fate_text(const LeftFate& f) {
  std::string out;
  if (f.in_place.size() == 1)
    out += " The server had put the upload in place: " + unicode::lossy(f.in_place[0]) + " holds it.";
  else if (!f.in_place.empty())
    out += " The server had put these in place, and they hold the upload: " + listed(f.in_place) + ".";
  for (const auto& [aside, target] : f.old_removed)
    out += " The file that was at " + unicode::lossy(target) + " before this upload, moved aside to " +
           unicode::lossy(aside) + " to make room for it, was removed, as the upload took its place.";
  if (f.put_back.size() == 1)
    out += " The file it had moved aside to " + unicode::lossy(f.put_back[0].first) + " was put back as " +
           unicode::lossy(f.put_back[0].second) + ".";
  else if (!f.put_back.empty()) {
    std::vector<std::string> each;
    for (const auto& [aside, target] : f.put_back) each.push_back(aside + " as " + target);
    out += " The files it had moved aside were put back: " + listed(each) + ".";
  }
  if (!f.replaced.empty())
    out += " These names now hold something other than a file, which was left as it is: " + listed(f.replaced) + ".";
  if (!f.stayed.empty())
    out += " These could not be removed, and are tried again the next time this server is reached: " +
           listed(f.stayed) + ".";
  if (!f.old_stayed.empty())
    out += " These old files it had moved aside and replaced could not be removed, and are tried again the next "
           "time this server is reached (or remove them yourself): " + listed(f.old_stayed) + ".";
  for (const auto& [aside, target] : f.not_back)
    out += " The file that was at " + unicode::lossy(target) + " before this upload, moved aside to " +
           unicode::lossy(aside) + " to make room for it, could not be put back; it is tried again the next time this "
           "server is reached, or put it back yourself.";
  out += kept_text(f.kept);
  for (const std::string& p : f.pending) out += " " + p;
  return out;
}

// How an upload given up before its partial files could go is said: cancelled while its server
// could not be reached, or given up by the application quitting before it finished.
std::string given_up_said(bool at_quit) {
  return at_quit ? "The application quit before this upload finished" : "This upload was cancelled while its server could not be reached";
}

// The row of an upload an ended process left, by the marks on its record: `done`, it went through
// and its record names only what it left hidden; `given_up`, it was cancelled, or given up at a quit
// (`at_quit`), and is never sent again; neither, its process ended in the middle, and Resume sends
// it again. `whole`: the server was found to hold all of it. `only_old`: the record lists nothing of
// the upload itself, only old files it moved aside (`moved_aside`) or, of one done, names of its
// earlier attempts' partial files: over FTP (`made`) files the server made, over SFTP names of
// creates it never answered.
std::string left_text(const JobLogs::LeftUpload& l, bool whole, bool only_old, const LeftFate& f,
                      bool moved_aside = true, bool made = false) {
  const bool given_up = l.given_up && !l.done;
  const bool killed = !l.given_up && !l.done;
  std::string out;
  if (l.done && moved_aside)
    out = "An earlier upload left a file it had moved aside hidden on the server.";
  else if (l.done && made)
    out = "An earlier upload that went through left a partial file of an earlier attempt on the server, which the "
          "server would not remove then.";
  else if (l.done)
    out = "An earlier upload that went through left a name on record for a partial file the server had not said it "
          "made.";
  else if (whole)
    out = killed      ? "The application ended before it heard that this upload was put in place."
          : l.at_quit ? "The application quit before it heard that this upload was put in place, and the server had "
                        "put it in place."
                      : "This upload was cancelled while its server could not be reached, but the server put it in place "
                        "after all, so there was nothing left to cancel.";
  else if (given_up && only_old)
    out = l.at_quit ? "The application quit before this upload finished, and it left a file it had moved aside hidden "
                      "on the server."
                    : "This upload was cancelled, and it left a file it had moved aside hidden on the server.";
  else
    out = given_up ? given_up_said(l.at_quit) + "." : "The application ended before this upload finished.";
  if (!f.removed.empty())
    out += std::string(" The partial files it had left on the server were removed") + (given_up ? " now: " : ": ") +
           listed(f.removed) + ".";
  out += fate_text(f);
  return killed && !whole ? out + " Press Resume to send it again." : out;
}

// Old files an upload moved aside that stay where they are, as their targets hold files that could
// not be told to be the upload: the pairs of where each is and the name it was moved from.
std::string kept_text(const std::vector<std::pair<std::string, std::string>>& kept) {
  std::string out;
  for (const auto& [aside, target] : kept) out += " " + aside_kept_text(unicode::lossy(target), unicode::lossy(aside));
  return out;
}

// An upload's partial files with the old files it moved aside first: whether the upload took a
// target's place is told by its partial file's name being free, which removing that file makes so.
std::vector<std::pair<std::string, ssh::WriteLog::Part>> asides_first(
    const std::map<std::string, ssh::WriteLog::Part>& parts) {
  std::vector<std::pair<std::string, ssh::WriteLog::Part>> out(parts.begin(), parts.end());
  std::ranges::stable_partition(out, [](const auto& e) { return e.second.aside.has_value(); });
  return out;
}

// How an upload an ended process left is said, and the state of its row, by its record's marks.
std::string left_said(const JobLogs::LeftUpload& l) {
  if (l.done) return "An earlier upload that went through left files hidden on the server";
  return l.given_up ? given_up_said(l.at_quit) : std::string("The application ended before this upload finished");
}
JobState left_state(const JobLogs::LeftUpload& l) {
  return l.done ? JobState::Done : l.given_up ? JobState::Cancelled : JobState::Error;
}

std::string unreadable_text(const JobLogs::LeftUpload& l) {
  return left_said(l) +
         ", and its record of the partial files it wrote cannot be read (" + l.unreadable +
         "), so none were removed: look for hidden files ending in .part in " + unicode::lossy(l.owner.remote) +
         (l.owner.is_dir ? "" : "'s folder") + "." + (l.given_up ? "" : " Press Resume to send it again.");
}

// A server as the person names it: user@host:port.
std::string named(const Reach& r) {
  const bool v6 = r.host.find(':') != std::string::npos;
  return r.user + "@" + (v6 ? "[" + r.host + "]" : r.host) + ":" + std::to_string(r.port);
}

// Whether `now` proved a host key other than the one `then` did: another server, whatever its name.
bool other_key(const Reach& then, const Reach& now) {
  return !then.hostkey.empty() && !now.hostkey.empty() && then.hostkey != now.hostkey;
}

// A left upload whose record waits for the server the connection reached then: under another name,
// or one that now answers with another host key.
std::string elsewhere_text(const JobLogs::LeftUpload& l, const Reach& now) {
  const Reach& then = *l.owner.reach;
  const std::string name = named(then);
  const bool other = other_key(then, now);
  std::string out = left_said(l) + (l.done ? ", on record for " : ", and its partial files are on record for ") + name;
  if (other)
    out += " (host key " + then.hostkey + "). This connection now reaches a different server, " + named(now) +
           " (host key " + now.hostkey + "), so they were not touched here: they stay on the server with the key "
           "on record.";
  else
    out += ", which this connection no longer names (it now reaches " + named(now) +
           "), so they were not touched here.";
  if (!l.log)
    return out + " Their record cannot be read (" + l.unreadable + "): look for hidden files ending in .part in " +
           unicode::lossy(l.owner.remote) + (l.owner.is_dir ? "" : "'s folder") + ".";
  const std::string removed = "they are removed the next time " + name +
                              (other ? " is reached with the key on record." : " is reached.");
  if (l.given_up) return out + " T" + removed.substr(1);
  if (other)
    return out + " Press Resume to send the upload again from the start to this server, or Cancel, and " + removed;
  return out + " If this is the same server, press Resume: the upload goes on here from them. Otherwise press "
               "Cancel, and " + removed;
}

// Where a job's connection now reaches another server than the one its record names, what is said
// instead of running it there, and the server the row asks about (none where its host key tells
// it is another); empty otherwise.
Elsewhere other_server_text(AppState& st, const Job& job) {
  const auto then = recorded_reach(job);
  if (!then || live_term(st, job)) return {};
  auto terms = job_terms(st, job, true);
  if (terms.empty()) return {};
  const auto now = reach_of_tab(st, terms.front());
  if (!now || same_server(*then, *now)) return {};
  const bool up = job.direction == "up";
  if (other_key(*then, *now)) {
    std::string out = "This connection now reaches a different server, " + named(*now) + " (host key " +
                      now->hostkey + "), not the one this transfer ran on, " + named(*then) + " (host key " +
                      then->hostkey + "), so it was not continued there. ";
    out += up ? "Its partial files stay on the server with the key on record, in " + folder_of(job) + "."
              : std::string("What it downloaded so far is kept here.");
    return {out + " Press Resume once the connection reaches that server again.", std::nullopt};
  }
  // Nothing tells whether it is the same server under another name: the person is asked.
  std::string out = "This connection now reaches " + named(*now) + ", not " + named(*then) +
                    ", which this transfer ran on, so it was not continued there. ";
  if (up)
    out += "Its partial files are on record for " + named(*then) + ", in " + folder_of(job) +
           ". If this is the same server, press Resume: the upload goes on here from them. Otherwise press Cancel, "
           "and they are removed the next time " + named(*then) + " is reached.";
  else
    out += "What it downloaded so far is kept here. If this is the same server, press Resume: the download goes on "
           "here from it. Otherwise press Cancel.";
  return {out, now};
}

rt::Task<void> clean_left(shell::App& app, std::shared_ptr<AppState> st, std::uint32_t term_id,
                          std::optional<std::string> session_id, std::vector<JobLogs::LeftUpload> left) {
  Alive alive(*st);
  // Copies for the lambdas: g++ 12 may show them the caller's (moved-from) parameters.
  const std::uint32_t term = term_id;
  const std::optional<std::string> session = session_id;
  auto files = co_await commands::tab_files(*st, term);
  if (!files) {
    for (const auto& l : left) st->job_logs->settle(l, false);
    co_return;
  }
  for (const JobLogs::LeftUpload& l : left) {
    if (!l.log) {
      // Said once: the record goes, as nothing more can be done with it.
      st->job_logs->settle(l, true);
      auto view = st->queue.with([&](Queue& q) {
        return q.add_left(term, session, l.owner, std::make_shared<ssh::WriteLog>(), unreadable_text(l),
                          left_state(l));
      });
      emit(app, *st, view);
      continue;
    }
    // What the row says of the upload comes from the marks on its record, never from what it
    // lists: only a record its job handed over as done is of an upload that went through, and one
    // an ended process left, whatever it lists, is one to send again. What is listed only says
    // which files the upload left: its own, or only old files it moved aside (and, of one done,
    // the names of its earlier attempts' partial files).
    bool only_old = !l.log->parts().empty(), moved_aside = false;
    for (const auto& [target, part] : l.log->parts_by_target()) {
      only_old = only_old && (part.aside || (l.done && ssh::WriteLog::watched(target, part)));
      moved_aside = moved_aside || part.aside;
    }
    LeftFate f;
    std::vector<std::string> unsure, placed;
    for (const auto& [target, part] : asides_first(l.log->parts_by_target())) {
      // Named, not a temporary of the co_await expression: g++ 12 may destroy those twice.
      std::optional<ssh::WriteLog::Part> upload = part.aside ? l.log->part_beside(*part.aside) : std::nullopt;
      auto gone_now = co_await files->remove_part(part.path, part.aside, upload, part.superseded);
      if (gone_now) {
        using Fate = Files::PartFate;
        if (*gone_now == Fate::Kept) {
          // The person's to look at: named with the job, and on record until it is gone.
          l.log->moved(target);
          f.kept.emplace_back(part.path, *part.aside);
          continue;
        }
        if (*gone_now == Fate::PutBack)
          f.put_back.emplace_back(part.path, part.aside.value_or(target));
        else if (*gone_now == Fate::Removed && part.aside)
          f.old_removed.emplace_back(part.path, *part.aside);
        else
          (*gone_now == Fate::Removed ? f.removed : f.replaced).push_back(part.path);
        l.log->settled(target);
        continue;
      }
      auto there = co_await files->exists(part.path);
      if (there && *there && part.aside) l.log->moved(target);
      if (!there || *there) {
        // An old file whose name is free was not replaced: it is the person's only copy, to go back.
        if (part.aside && !part.superseded)
          if (auto taken = co_await files->exists(*part.aside); taken && !*taken) {
            f.not_back.emplace_back(part.path, *part.aside);
            continue;
          }
        (part.aside ? f.old_stayed : f.stayed).push_back(part.path);
        continue;
      }
      // Its name is free, which proves nothing while a request never answered may still fill it.
      if (over_sftp(*files) && ssh::WriteLog::may_come(target, part)) {
        f.pending.push_back(pending_text(part));
        continue;
      }
      // A whole upload that went to its place may be there now.
      const std::string real = part.linked.value_or(target);
      if (!part.aside && part.whole)
        if (auto in = co_await files->placed_as(part.path, real, *part.whole); in && *in) {
          f.in_place.push_back(real);
          placed.push_back(target);
          continue;
        }
      unsure.push_back(target);
    }
    // A server that no longer answers has not said that a name is free.
    if (!unsure.empty()) {
      auto answering = co_await files->canonicalize(".");
      if (!answering) {
        st->job_logs->settle(l, false);
        continue;
      }
    }
    for (const std::string& target : unsure) l.log->settled(target);
    for (const std::string& target : placed) l.log->placed(target);
    const bool parts_gone = f.stayed.empty();
    const bool gone = parts_gone && f.old_stayed.empty() && f.kept.empty() && f.not_back.empty() && f.pending.empty();
    st->job_logs->settle(l, gone, true);
    // One job per record: a record whose partial files stay is met again at each reach, and two
    // jobs of one upload could be resumed at once onto one name.
    if (l.shown) continue;
    const bool whole = !l.owner.is_dir && !f.in_place.empty() && parts_gone;
    if (l.given_up) {
      // Cancelled, given up at a quit, or done, as its record is marked: the person is told what
      // went, and nothing is there to send again.
      if (!f.anything()) continue;
      auto view = st->queue.with([&](Queue& q) {
        return q.add_left(term, session, l.owner, std::make_shared<ssh::WriteLog>(),
                          left_text(l, whole, only_old, f, moved_aside, !over_sftp(*files)), left_state(l));
      });
      emit(app, *st, view);
      continue;
    }
    if (whole) {
      // Nothing to send again; what is left hidden stays on record, named here.
      auto view = st->queue.with([&](Queue& q) {
        return q.add_left(term, session, l.owner, std::make_shared<ssh::WriteLog>(), left_text(l, true, false, f),
                          JobState::Done);
      });
      emit(app, *st, view);
      continue;
    }
    // Resume goes on from what the ended process put in place; with partial files left, whose
    // record waits for the next time, it starts afresh. Old files it moved aside that stay are no
    // hindrance: Resume goes on under the waiting record, and names them again when it ends.
    auto log = gone ? l.log : parts_gone ? l.log : std::make_shared<ssh::WriteLog>();
    auto view = st->queue.with([&](Queue& q) {
      return q.add_left(term, session, l.owner, log, left_text(l, false, false, f), JobState::Error,
                        gone ? std::string() : l.name, !gone && parts_gone);
    });
    emit(app, *st, view);
  }
}

}  // namespace

#ifdef ZD_TEST_HOOKS
void set_progress_hook(std::function<void(std::uint32_t, std::uint64_t)> hook) {
  std::lock_guard l(hook_mutex);
  hook_slot() = std::move(hook);
}
#endif

void emit(shell::App& app, AppState& st, const JobView& view) {
  st.transfer_sent.with([&](auto& sent) {
    // Views are made under the queue's mutex but sent after it, from several threads: one that
    // lost the race to a later view shows a state the job has left, and would stand as its row.
    std::uint64_t& last = sent[view.transfer_id];
    if (view.revision < last) return;
    last = view.revision;
    // After quit has closed the gate nothing reaches the application any more.
    st.activity->if_open([&] { app.emit("sftp-progress", view.to_json()); });
  });
}

void pump(shell::App& app, std::shared_ptr<AppState> st) {
  for (;;) {
    auto started = st->queue.with([](Queue& q) { return q.start_next(); });
    if (!started) return;
    // Kept on disk before the first partial file is made, so that it outlives this process.
    auto owner = owner_of(*st, started->job);
    const std::uint32_t id = started->job.transfer_id;
    if (started->job.elsewhere && !started->job.kept && st->job_logs && owner) {
      // The person said this is the server the record waits for: the job goes on from it here.
      if (auto taken = st->job_logs->adopt_named(started->job.left, *owner)) {
        st->queue.with([&](Queue& q) { q.take_over(id, taken->log, taken->record); });
        started->job.written = std::move(taken->log);
        started->job.kept = std::move(taken->record);
      }
      started->job.left.clear();
      started->job.elsewhere = false;
    }
    if (!started->job.kept && st->job_logs && owner) {
      if (auto kept = st->job_logs->keep(*owner, started->job.written)) {
        st->queue.with([&](Queue& q) { q.keep(id, kept); });
        started->job.kept = std::move(kept);
      } else if (started->job.written) {
        const std::string why = st->job_logs->unkept();
        // Nothing is moved aside that no record names.
        started->job.written->cannot_keep(why);
        started->job.written->note("The record of this transfer's partial files could not be kept (" + why +
                                   "), so had the application ended before it finished, they would have stayed.");
        // Said on the running row at once: a process that ends now leaves them unsaid otherwise.
        started->job.error = unkept_text(why);
        st->queue.with([&](Queue& q) { q.warn(id, *started->job.error); });
      }
    }
    if (started->job.kept) tell_trouble_of(app, st, id, *started->job.kept);
    emit(app, *st, started->job.view());
    rt::spawn(run(app, st, std::move(*started)), "transfer");
  }
}

Reach reach_of(std::string protocol, std::string_view host, std::uint16_t port, std::string user,
               std::string hostkey) {
  std::string lower(host);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return Reach{std::move(protocol), std::move(lower), port, std::move(user), std::move(hostkey)};
}

std::optional<Reach> reach_of_tab(AppState& st, std::uint32_t term) {
  return st.tab_reach.with([&](auto& m) -> std::optional<Reach> {
    auto it = m.find(term);
    return it == m.end() ? std::nullopt : std::optional(it->second);
  });
}

rt::Task<void> reached(shell::App& app, std::shared_ptr<AppState> st, std::uint32_t term) {
  if (!st->job_logs) co_return;
  auto where = reach_of_tab(*st, term);
  if (!where) co_return;
  // Another instance on the same data folder may have ended since this one started.
  st->job_logs->load(false);
  auto session = st->tab_sessions.with([&](auto& m) -> std::optional<std::string> {
    auto it = m.find(term);
    return it == m.end() ? std::nullopt : std::optional(it->second);
  });
  auto left = st->job_logs->take_left_on(*where, session);
  if (!left.empty()) co_await clean_left(app, st, term, session, std::move(left));
  // Uploads of this saved connection whose records wait for a server it no longer names: what is
  // not known to be this server is left alone, and said.
  if (session)
    for (const JobLogs::LeftUpload& l : st->job_logs->take_left_elsewhere(*where, *session)) {
      st->job_logs->settle(l, false, true);
      // A server known to be another one is never sent the partial files' record: Resume starts afresh.
      const bool resumable = l.log && !l.given_up && !other_key(*l.owner.reach, *where);
      auto view = st->queue.with([&](Queue& q) {
        return q.add_left(term, session, l.owner, resumable ? l.log : std::make_shared<ssh::WriteLog>(),
                          elsewhere_text(l, *where), left_state(l), l.name,
                          resumable);
      });
      emit(app, *st, view);
    }
}

namespace {

// The server a job's record says its partial data belongs with, where the record names one.
std::optional<Reach> recorded_reach(const Job& job) {
  return job.kept ? job.kept->owner().reach : std::nullopt;
}

// The open tabs with a live file connection to the job's server: its own, then those of its saved
// connection, lowest first. Where the job's record names its server, a tab that reaches another
// (another host, port or user, or another host key: the saved connection was edited since) is
// passed over, unless `anywhere`.
std::vector<std::uint32_t> job_terms(AppState& st, const Job& job, bool anywhere) {
  const auto recorded = anywhere ? std::nullopt : recorded_reach(job);
  const auto reaches = st.tab_reach.with([](const auto& m) { return m; });
  auto proves = [&](std::uint32_t id) {
    if (!recorded) return true;
    auto it = reaches.find(id);
    return it != reaches.end() && same_server(*recorded, it->second);
  };
  auto candidates = st.terms.with([&](auto& terms) {
    std::vector<std::uint32_t> out;
    if (auto it = terms.find(job.term_id); it != terms.end() && usable(it->second)) out.push_back(job.term_id);
    if (!job.session_id) return out;
    st.tab_sessions.with([&](auto& links) {
      for (const auto& [id, session] : links)  // ascending id
        if (session == *job.session_id && id != job.term_id)
          if (auto it = terms.find(id); it != terms.end() && usable(it->second)) out.push_back(id);
    });
    return out;
  });
  std::erase_if(candidates, [&](std::uint32_t id) { return !proves(id); });
  return candidates;
}

}  // namespace

std::optional<std::uint32_t> live_term(AppState& st, const Job& job) {
  auto terms = job_terms(st, job, false);
  return terms.empty() ? std::nullopt : std::optional(terms.front());
}

namespace {

// A live tab with a file connection to the server `where`, whichever saved connection (or none)
// opened it.
std::optional<std::uint32_t> term_reaching(AppState& st, const Reach& where) {
  auto ids = st.tab_reach.with([&](auto& m) {
    std::vector<std::uint32_t> out;
    for (const auto& [id, reach] : m)
      if (same_server(where, reach)) out.push_back(id);
    return out;
  });
  return st.terms.with([&](auto& terms) -> std::optional<std::uint32_t> {
    for (std::uint32_t id : ids)
      if (auto it = terms.find(id); it != terms.end() && usable(it->second)) return id;
    return std::nullopt;
  });
}

// Marks the records of an upload given up, before anything of it is removed: a process ending in
// the middle leaves nothing that could continue it. Why a mark could not be written, if one could not.
// `running`: its transfer still runs, and may be about to make a partial file even if it has none
// yet; its record is marked all the same, and from then on lets it make none, while it still
// follows what becomes of those it made.
std::optional<std::string> mark_given_up(AppState& st, const Job& job, bool running = false) {
  if (job.direction != "up" || !st.job_logs) return std::nullopt;
  std::optional<std::string> unwritten;
  const bool at_quit = st.transfers_quit.load();
  if (!job.left.empty())
    if (auto marked = st.job_logs->give_up_left(job.left, at_quit); !marked) unwritten = marked.error();
  if (job.kept && job.written && (running || !job.written->parts().empty()))
    if (auto marked = st.job_logs->give_up(*job.kept, job.written, at_quit); !marked) unwritten = marked.error();
  return unwritten;
}

// Where an upload's partial files lie: in the folder it sends, or beside the file.
std::string folder_of(const Job& job) {
  if (job.is_dir) return unicode::lossy(job.remote);
  std::size_t slash = job.remote.rfind('/');
  if (slash == std::string::npos) return ".";
  return unicode::lossy(slash == 0 ? std::string("/") : job.remote.substr(0, slash));
}

}  // namespace

namespace {

// What removing an upload's partial files came to, beyond files removed.
struct Removal {
  std::vector<std::string> in_place;  // the upload's targets it was found put in place as
  std::vector<std::pair<std::string, std::string>> put_back, kept_aside;  // (where moved aside, target)
  std::vector<std::string> aside_there;  // old files found where they were moved aside
  std::vector<std::string> pending;  // names found free that a request never answered may still fill
  bool unanswered = false;  // the server stopped answering: what is left was not tried
};


// Removes what `log` lists of an upload and forgets what is gone. `sent_to_place`: its last attempt
// sent its finished file to its place and heard nothing back.
rt::Task<Removal> remove_parts(Files files, std::shared_ptr<ssh::WriteLog> log, bool sent_to_place) {
  Removal out;
  for (const auto& [target, part] : asides_first(log->parts_by_target())) {
    // Named, not temporaries of the co_await expression: g++ 12 may destroy those twice.
    std::optional<ssh::WriteLog::Part> upload = part.aside ? log->part_beside(*part.aside) : std::nullopt;
    auto fate = co_await files.remove_part(part.path, part.aside, upload, part.superseded);
    if (fate) {
      if (*fate == Files::PartFate::Kept) {
        // The person's to look at: named, and on record until it is gone.
        log->moved(target);
        out.kept_aside.emplace_back(part.path, *part.aside);
        continue;
      }
      if (*fate == Files::PartFate::PutBack) out.put_back.emplace_back(part.path, *part.aside);
      log->settled(target);
      continue;
    }
    // A server that does not answer one request answers none behind it: the rest waits.
    if (fate.error().text() == ssh::detail::SFTP_NO_ANSWER) {
      out.unanswered = true;
      break;
    }
    // The server's "no such file" settles it as well as a removal does, unless a request the
    // server never answered may still fill the name: it stays on record until it holds something.
    auto there = co_await files.exists(part.path);
    if (there && *there && part.aside) {
      log->moved(target);
      out.aside_there.push_back(part.path);
    }
    if (!there || *there) continue;
    if (over_sftp(files) && ssh::WriteLog::may_come(target, part)) {
      out.pending.push_back(part.path);
      continue;
    }
    log->settled(target);
    // A whole upload whose name is free may have gone to its place: it is said so, by the same proof.
    const std::string real = part.linked.value_or(target);
    std::optional<std::uint64_t> size = part.whole;
    if (!size && sent_to_place && part.reached == part.sure) size = part.reached;
    if (!part.aside && size)
      if (auto placed = co_await files.placed_as(part.path, real, *size); placed && *placed)
        out.in_place.push_back(real);
  }
  co_return out;
}

// What a Cancel's clean-up did that the person must know; empty when it only removed files.
std::string removal_text(const Removal& r) {
  std::string out;
  if (!r.in_place.empty())
    out += " The server put the upload in place after all, so there was nothing left to cancel: " +
           listed(r.in_place) + (r.in_place.size() == 1 ? " holds it now." : " hold it now.");
  for (const auto& [aside, target] : r.put_back)
    out += " The file that was at " + unicode::lossy(target) + " had been moved aside to " + unicode::lossy(aside) +
           " to make room for the upload, and was put back.";
  out += kept_text(r.kept_aside);
  return out.empty() ? out : out.substr(1);
}

std::string stay_text(std::size_t parts, bool answering_later) {
  if (answering_later)
    return parts == 1 ? "Its partial file could not be removed now, as the server did not answer; it is removed once "
                        "the server answers again, or else the next time this server is reached."
                      : "Its partial files could not be removed now, as the server did not answer; they are removed "
                        "once the server answers again, or else the next time this server is reached.";
  return parts == 1 ? "Its partial file could not be removed now; it is removed the next time this server is reached."
                    : "Its partial files could not be removed now; they are removed the next time this server is "
                      "reached.";
}

// What stays of an upload after a clean-up: its partial files, and the old files it moved aside
// that were neither put back nor removed, apart from those kept for the person (named already).
struct Staying {
  std::size_t parts = 0;
  std::vector<ssh::WriteLog::Part> old;
  std::vector<std::string> moved;  // of those, the ones seen moved aside
  std::vector<std::string> pending;  // names a request never answered may still fill, said as such
  bool any() const { return parts > 0 || !old.empty() || !pending.empty(); }
};
Staying staying_of(const ssh::WriteLog& log, const Removal& r) {
  Staying out;
  for (const auto& [target, part] : log.parts_by_target()) {
    if (std::ranges::find(r.pending, part.path) != r.pending.end()) {
      out.pending.push_back(pending_text(part));
      continue;
    }
    if (!part.aside) {
      ++out.parts;
      continue;
    }
    const auto& path = part.path;
    if (std::ranges::none_of(r.kept_aside, [&](const auto& k) { return k.first == path; })) out.old.push_back(part);
  }
  out.moved = r.aside_there;
  return out;
}

// An old file the upload moved aside that a clean-up could not settle: never called a partial
// file, as it is the person's own, and named with what becomes of it. `recorded`: a record names it
// for the next reach of the server. `moved`: it was seen where it was moved aside.
std::string old_stay_text(const ssh::WriteLog::Part& p, bool answering_later, bool recorded, bool moved) {
  const std::string was = "The file that was at " + unicode::lossy(*p.aside) + " before this upload";
  const std::string aside = unicode::lossy(p.path);
  const std::string act = p.superseded ? "removed" : "put back";
  const std::string yourself = p.superseded ? "remove it yourself." : "put it back yourself.";
  std::string out = p.superseded ? was + ", moved aside to " + aside + " to make room for it and replaced by it"
                                 : was + (moved ? ", moved aside to " : ", which was being moved aside to ") + aside +
                                       " to make room for it";
  out += ", could not be " + act + " now";
  if (!recorded) return out + ", and no record of it could be kept, so nothing will do it later: " + yourself;
  if (answering_later)
    return out + ", as the server did not answer; it is " + act + " once the server answers again, or else the next "
                 "time this server is reached.";
  return out + "; it is " + act + " the next time this server is reached, or " + yourself;
}

// What stays, said: the old files first, then the partial files, then the names that may yet be filled.
std::string staying_text(const Staying& s, bool answering_later) {
  std::string out;
  for (const auto& p : s.old) {
    const bool moved = std::ranges::find(s.moved, p.path) != s.moved.end();
    out += (out.empty() ? "" : " ") + old_stay_text(p, answering_later, true, moved);
  }
  if (s.parts > 0) out += (out.empty() ? "" : " ") + stay_text(s.parts, answering_later);
  for (const auto& p : s.pending) out += (out.empty() ? "" : " ") + p;
  return out;
}

// A Cancel's clean-up that met a server not answering on a live tab: tried again there once the
// server answers, and the row says what came of it. Until then the record is held, so that no
// other reach of the server takes it up as a second row; should the tab close or its connection
// end first, it is left for the next reach.
rt::Task<void> settle_once_answering(shell::App& app, std::shared_ptr<AppState> st, Job job, std::uint32_t term,
                                     bool sent_to_place) {
  std::shared_ptr<ssh::WriteLog> log = job.written;
  std::shared_ptr<JobRecord> kept = job.kept;
  const std::uint32_t id = job.transfer_id;
  std::optional<std::string> said;
  for (;;) {
    co_await rt::sleep_for(std::chrono::seconds(1));
    bool open = false;
    st->activity->if_open([&] { open = true; });
    if (!open) break;
    auto files = co_await commands::tab_files(*st, term);
    if (!files) break;
    const auto* sftp = std::get_if<Files::Sftp>(&files->client());
    if (!sftp || !*sftp || (*sftp)->ended()) break;
    auto answer = co_await files->canonicalize(".");
    if (!answer) {
      if (answer.error().text() == ssh::detail::SFTP_NO_ANSWER) continue;
      break;
    }
    Removal r = co_await remove_parts(*files, log, sent_to_place);
    if (r.unanswered) continue;
    std::string text = removal_text(r);
    if (const Staying left = staying_of(*log, r); left.any()) text += (text.empty() ? "" : " ") + staying_text(left, false);
    said = text.empty() ? std::string(log->parts().empty() ? "Its partial files were removed once the server answered "
                                                             "again."
                                                           : "")
                        : text;
    break;
  }
  if (said && !said->empty())
    if (auto told = st->queue.with([&](Queue& q) { return q.tell(id, *said); })) emit(app, *st, *told);
  if (kept && log->parts().empty()) kept->end();
  if (kept && st->job_logs) st->job_logs->given_up_settled(*kept, log);
}

}  // namespace

rt::Task<std::optional<std::string>> discard_partial(std::shared_ptr<AppState> state, Job job, shell::App* app) {
  AppState& st = *state;
  if (!job.written) co_return std::nullopt;
  std::shared_ptr<ssh::WriteLog> log = job.written;
  // Once nothing is left the job's record goes; what could not be removed stays listed there, for
  // a later process to remove. (Copies for the lambda: g++ 12 may show it the caller's job.)
  std::shared_ptr<JobRecord> kept = job.kept;
  auto settle = [&] {
    if (kept && log->parts().empty()) kept->end();
  };
  if (job.direction == "down") {
    // The partial files the job wrote and has not removed, and only while their names still hold
    // them: a file of the user's may well be named like one, or saved there since.
    // Named, not a temporary of the co_await expression: g++ 12 may destroy those twice.
    auto remove_part = [log] {
      for (const auto& [target, part] : log->parts_by_target()) drop_part(log.get(), target, part.path, part.file);
    };
    co_await rt::blocking(std::move(remove_part));
    settle();
    co_return std::nullopt;
  }
  // An upload's partial data is what it wrote: the hidden files it opened and has not yet put in
  // place, wherever they lie (beside a link's target, not beside the link). A job that never got
  // that far owns none, and must not delete a file someone else put there.
  const bool any = !log->parts().empty();
  const auto unwritten = mark_given_up(st, job);
  // Its last attempt sent the finished file to its place and heard nothing back.
  const bool sent_to_place = job.error && says_maybe_placed(*job.error);
  Removal removal;
  std::optional<std::uint32_t> answering_later;
  bool answered = false;  // the server answered the removal: its row says what stays, and why
  // A waiting record (a left upload whose Resume would take it over) is settled only by a tab that
  // reaches the server it names: another server's "no such file" says nothing of that server's files.
  const std::optional<Reach> waits_for =
      job.elsewhere && st.job_logs ? st.job_logs->left_on(job.left) : std::nullopt;
  // So is a job's own record: only a tab that reaches the server it names cleans up there.
  const std::optional<Reach> ran_on = waits_for ? waits_for : recorded_reach(job);
  // A tab of its connection reaches another server now (the connection was edited since).
  bool untouched = job.elsewhere || (ran_on && !job_terms(st, job, true).empty());
  if (any) {
    auto term = ran_on ? term_reaching(st, *ran_on) : live_term(st, job);
    if (term) {
      untouched = false;
      auto files = co_await commands::tab_files(st, *term);
      if (files) {
        removal = co_await remove_parts(*files, log, sent_to_place);
        answered = !removal.unanswered;
        const auto* sftp = std::get_if<Files::Sftp>(&files->client());
        if (removal.unanswered && app && kept && st.job_logs && !unwritten && sftp && *sftp && !(*sftp)->ended())
          answering_later = *term;
      }
    }
  }
  settle();
  // Old files kept for the person are named below, not as what stays.
  const Staying left = staying_of(*log, removal);
  const bool stay = left.any();
  if (stay && answering_later) {
    rt::spawn(settle_once_answering(*app, state, job, *answering_later, sent_to_place), "cancelled upload's clean-up");
  } else if (kept && st.job_logs) {
    // What could not go now goes the next time its server is reached, by the record marked above.
    // Said on this row where the server answered (an old file kept, or a removal refused): named
    // again by the next process only. One it never heard of is said when it is reached.
    st.job_logs->given_up_settled(*kept, log, !stay || answered);
  }
  std::string olds;
  // A left upload's waiting record names what stays as a job's own record would.
  const bool recorded = kept || !job.left.empty();
  for (const auto& p : left.old)
    olds += " " + old_stay_text(p, false, recorded, std::ranges::find(left.moved, p.path) != left.moved.end());
  if (unwritten && (stay || !job.left.empty()))
    co_return std::string(left.parts > 0 ? "Its partial files could not be removed now, and the" : "The") +
        " record saying that it was cancelled could not be written (" + *unwritten +
        "), so after a restart it may come back as an upload to resume." +
        (left.parts > 0 ? " Its partial files are in " + folder_of(job) + "." : std::string()) + olds;
  if (stay && !recorded) {
    std::string why = st.job_logs ? st.job_logs->unkept() : std::string();
    for (const std::string& p : removal.pending)
      olds += " The server never answered a request that may still fill " + unicode::lossy(p) +
              ", and no record of it could be kept, so nothing will look there later: look there yourself.";
    if (left.parts == 0) co_return olds.substr(1);
    co_return "Its partial files stay on the server, in " + folder_of(job) + ": no record of them could be kept" +
        (why.empty() ? std::string() : " (" + why + ")") + ", so nothing will remove them." + olds;
  }
  if (untouched && stay)
    co_return "What it left on " + (ran_on ? named(*ran_on) + ", the server it was sent to," : "the server it was sent to") +
        " was not touched here: it is removed, or put back, the next time that server is reached.";
  std::string text = removal_text(removal);
  if (stay) text += (text.empty() ? "" : " ") + staying_text(left, answering_later.has_value());
  if (text.empty()) co_return std::nullopt;
  co_return text;
}

void quit(std::shared_ptr<AppState> st, std::chrono::steady_clock::duration limit) {
  // Nothing of the queue outlives the process, so no job can be resumed after this: every job not
  // done is given up, and its partial files go while its tab is still open.
  st->transfers_quit = true;
  std::vector<Job> running;
  auto given_up = st->queue.with([&](Queue& q) {
    for (const JobView& v : q.list())
      if (const Job* job = q.find(v.transfer_id); job && job->state == JobState::Running) running.push_back(*job);
    return q.give_up_all();
  });
  // All marked before any is removed: the removals may outlast the quit, and a running job may
  // wait on a silent server past it.
  for (const Job& job : given_up) (void)mark_given_up(*st, job);
  for (const Job& job : running) (void)mark_given_up(*st, job, true);
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  rt::spawn(
      [](std::shared_ptr<AppState> st, std::vector<Job> jobs, std::shared_ptr<std::promise<void>> ended) -> rt::Task<void> {
        for (Job& job : jobs) (void)co_await discard_partial(st, std::move(job), nullptr);
        // The running ones remove theirs as they stop.
        while (st->transfers_alive.load() > 0) co_await rt::sleep_for(std::chrono::milliseconds(20));
        ended->set_value();
      }(st, std::move(given_up), ended),
      "giving up transfers at quit");
  (void)done.wait_for(limit);
}

ssh::ProgressFn throttle_progress(shell::App& app, std::shared_ptr<AppState> st, std::uint32_t id) {
  // One second before the start: the first report goes out at once.
  auto last = std::make_shared<Clock::time_point>(Clock::now() - std::chrono::seconds(1));
  return [app = &app, st = std::move(st), id, last](std::uint64_t done, std::uint64_t total) {
#ifdef ZD_TEST_HOOKS
    {
      std::function<void(std::uint32_t, std::uint64_t)> hook;
      {
        std::lock_guard l(hook_mutex);
        hook = hook_slot();
      }
      if (hook) hook(id, done);
    }
#endif
    auto now = Clock::now();
    if (now - *last <= PROGRESS_EVERY) return;
    *last = now;
    auto view = st->queue.with([&](Queue& q) { return q.progress(id, done, total); });
    if (view) emit(*app, *st, *view);
  };
}

}  // namespace zd::transfers

namespace zd::commands {

Result transfers_list(Ctx& ctx, const Args&) {
  auto views = ctx.state->queue.with([](Queue& q) { return q.list(); });
  OJson out = OJson::array();
  for (const auto& v : views) out.push_back(v.to_json());
  return out;
}

Result transfers_set_limit(Ctx& ctx, const Args& a) {
  std::size_t applied = ctx.state->queue.with([&](Queue& q) { return q.set_limit(a.u64("limit")); });
  transfers::pump(*ctx.app, ctx.state);
  return OJson(applied);
}

Result transfers_clear(Ctx& ctx, const Args&) {
  return OJson(ctx.state->queue.with([&](Queue& q) {
    std::size_t cleared = q.clear_finished();
    ctx.state->transfer_sent.with([&](auto& sent) { std::erase_if(sent, [&](auto& e) { return !q.find(e.first); }); });
    return cleared;
  }));
}

Result transfer_pause(Ctx& ctx, const Args& a) {
  auto view = ctx.state->queue.with([&](Queue& q) { return q.pause(a.u32("transferId")); });
  if (!view) return std::unexpected(view.error());
  transfers::emit(*ctx.app, *ctx.state, *view);
  transfers::pump(*ctx.app, ctx.state);
  return OJson(nullptr);
}

Result transfer_resume(Ctx& ctx, const Args& a) {
  // Sent before the queue's mutex is let go: a pump on another thread (the end of another
  // transfer) may start the job at once, and its row then reads queued, then running.
  auto view = ctx.state->queue.with([&](Queue& q) {
    auto v = q.resume(a.u32("transferId"));
    if (v) transfers::emit(*ctx.app, *ctx.state, *v);
    return v;
  });
  if (!view) return std::unexpected(view.error());
  transfers::pump(*ctx.app, ctx.state);
  return OJson(nullptr);
}

rt::Task<Result> sftp_cancel(Ctx ctx, Args a) {
  auto answer = ctx.state->queue.with([&](Queue& q) { return q.cancel(a.u32("transferId")); });
  if (!answer) {
    Result refused = std::unexpected(answer.error());
    co_return refused;
  }
  if (answer->discard) {
    const std::uint32_t id = answer->view.transfer_id;
    std::optional<std::string> said =
        co_await transfers::discard_partial(ctx.state, std::move(*answer->discard), ctx.app);
    if (said)
      if (auto told = ctx.state->queue.with([&](Queue& q) { return q.tell(id, *said); })) answer->view = *told;
  }
  transfers::emit(*ctx.app, *ctx.state, answer->view);
  transfers::pump(*ctx.app, ctx.state);
  co_return OJson(nullptr);
}

}  // namespace zd::commands
