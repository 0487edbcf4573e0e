#include "app/files/file_commands.h"

#include <set>

#include "app/core/commands_app.h"
#include "app/files/transfers.h"
#include "base/unicode.h"
#include "platform/dirs.h"
#include "ssh/connection.h"

namespace zd::commands {
namespace fs = std::filesystem;

namespace {

using Handle = std::expected<Files, std::string>;

Result failed(std::string text) { return std::unexpected(std::move(text)); }

std::optional<std::string> saved_connection_of(AppState& st, std::uint32_t id) {
  return st.tab_sessions.with([&](auto& m) -> std::optional<std::string> {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

bool tab_open(AppState& st, std::uint32_t id) {
  return st.terms.with([&](auto& m) { return m.contains(id); });
}

}  // namespace

rt::Task<Handle> tab_files(AppState& st, std::uint32_t id) {
  std::optional<Files> dead;
  {
    auto guard = co_await st.files_mutex.lock();
    if (auto it = st.files.find(id); it != st.files.end()) {
      // A session whose channel or connection ended fails every request: it is dropped, and a new
      // one opens while the connection stands.
      const auto* sftp = std::get_if<Files::Sftp>(&it->second.client());
      if (!sftp || !*sftp || !(*sftp)->ended()) {
        Handle cached = it->second;
        co_return cached;
      }
      dead = std::move(it->second);
      st.files.erase(it);
    }
  }
  if (dead) co_await dead->close();
  std::shared_ptr<ssh::SshConnection> conn;
  std::optional<Files> ftp;
  st.terms.with([&](auto& m) {
    auto it = m.find(id);
    if (it == m.end()) return;
    if (auto* sh = std::get_if<SshTerm>(&it->second))
      conn = sh->connection;
    else if (auto* client = std::get_if<std::shared_ptr<ftp::FtpClient>>(&it->second); client && *client)
      ftp = Files(*client);  // an FTP tab's handle is its own client
  });
  if (ftp) {
    Handle h = std::move(*ftp);
    co_return h;
  }
  if (!conn) co_return std::unexpected(std::string(NO_FILE_CONNECTION));
  if (conn->target_ended()) co_return std::unexpected(std::string(TAB_DROPPED));
  auto opened = co_await conn->open_sftp();
  if (!opened) {
    const ssh::SshError& e = opened.error();
    co_return std::unexpected(std::string(e.is_no_sftp() ? NO_SFTP : SFTP_NOT_STARTED) + e.reason());
  }
  Files made(std::move(*opened));
  bool kept = false;
  {
    // Kept only while the tab is still open: a close that has already swept the sessions would
    // leave this one behind. A close that sweeps after this finds it.
    auto guard = co_await st.files_mutex.lock();
    if (tab_open(st, id)) {
      st.files.insert_or_assign(id, made);
      kept = true;
    }
  }
  if (!kept) {
    co_await made.close();
    co_return std::unexpected(std::string(NO_FILE_CONNECTION));
  }
  Handle h = std::move(made);
  co_return h;
}

std::string remote_path(const Args& a, std::string_view key) { return unicode::unescape_raw(a.text(key)); }

rt::Task<Result> sftp_list(Ctx ctx, Args a) {
  auto files = co_await tab_files(*ctx.state, a.u32("termId"));
  if (!files) co_return failed(files.error());
  std::optional<std::string> path = a.opt_text("path");
  if (path) path = unicode::unescape_raw(*path);
  std::expected<std::string, FErr> dir = std::unexpected(FErr::message(""));
  if (path && !path->empty())
    dir = co_await files->canonicalize(*path);
  else
    dir = co_await files->home();
  if (!dir) co_return failed(s(dir.error()));
  auto entries = co_await files->list(*dir);
  if (!entries) co_return failed(s(entries.error()));
  OJson listing;
  // Names that are not UTF-8 go out escaped, so that each comes back as the entry it names.
  listing["path"] = unicode::escape_raw(*dir);
  OJson items = OJson::array();
  for (const auto& e : *entries) {
    OJson item = e.to_json();
    item["name"] = unicode::escape_raw(e.name);
    items.push_back(std::move(item));
  }
  listing["entries"] = std::move(items);
  co_return listing;
}

namespace {

// One SFTP change on the tab's file session: answers null, or the failure's text.
template <class Op>
rt::Task<Result> change(Ctx ctx, std::uint32_t term, Op op) {
  auto files = co_await tab_files(*ctx.state, term);
  if (!files) co_return failed(files.error());
  auto r = co_await op(*files);
  if (!r) co_return failed(s(r.error()));
  co_return OJson(nullptr);
}

}  // namespace

rt::Task<Result> sftp_mkdir(Ctx ctx, Args a) {
  return change(ctx, a.u32("termId"), [path = remote_path(a, "path")](const Files& f) { return f.mkdir(path); });
}

rt::Task<Result> sftp_rename(Ctx ctx, Args a) {
  return change(ctx, a.u32("termId"),
                [from = remote_path(a, "from"), to = remote_path(a, "to")](const Files& f) { return f.rename(from, to); });
}

rt::Task<Result> sftp_chmod(Ctx ctx, Args a) {
  return change(ctx, a.u32("termId"),
                [path = remote_path(a, "path"), mode = a.u32("mode")](const Files& f) { return f.chmod(path, mode); });
}

rt::Task<Result> sftp_remove(Ctx ctx, Args a) {
  return change(ctx, a.u32("termId"), [path = remote_path(a, "path"), rec = a.boolean("recursive")](const Files& f) {
    return f.remove(path, rec);
  });
}

std::string download_name(std::string_view remote) {
  while (!remote.empty() && remote.back() == '/') remote.remove_suffix(1);
  std::size_t slash = remote.rfind('/');
  std::string_view name = slash == std::string_view::npos ? remote : remote.substr(slash + 1);
  // The name's bytes as the server has them, as a folder download keeps them: two remote names
  // that differ only where they are not UTF-8 stay two files here.
  return ssh::sftp::safe_entry_name(name) ? std::string(name) : std::string("download");
}

std::string upload_name(const fs::path& local) {
  // The last component as a path library names it: trailing "/" and "." steps do not count, and a
  // path that ends in ".." or is only "/" has none. Its bytes as they are: a remote name is bytes,
  // and two local names that differ only where they are not UTF-8 must not become one.
  std::string p = local.string();
  for (;;) {
    if (p.size() > 1 && p.back() == '/') {
      p.pop_back();
    } else if (p.size() > 2 && p.ends_with("/.")) {
      p.resize(p.size() - 2);
    } else {
      break;
    }
  }
  std::size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name == ".." || name == "." || name.empty()) return "";
  return name;
}

namespace {

// Where an upload to `name` in `dir` lands as the server sees it: the folder as the server resolves
// it (links, "." and ".." steps), and a link at the name followed to what it names, as the upload
// writes through it. What the server cannot resolve stays as given.
rt::Task<std::string> landing(const Files& files, std::string dir, std::string name) {
  std::string folder = dir.empty() ? "/" : dir;
  auto real = co_await files.canonicalize(folder);
  std::string path = ssh::sftp::join(real ? *real : folder, name);
  if (const auto* sftp = std::get_if<Files::Sftp>(&files.client()); sftp && *sftp) {
    auto st = co_await (*sftp)->lstat_attrs(path);
    if (st && st->type() == ssh::sftp::TYPE_LINK)
      if (auto target = co_await (*sftp)->canonicalize(path)) path = *target;
  }
  co_return path;
}

}  // namespace

namespace {

struct Wanted {
  fs::path local;
  std::string name;
  bool is_dir = false;
  std::string resolved;
};

constexpr std::string_view NOTHING_UPLOADED = "; nothing was uploaded";

// A local path given for upload (escaped as the page holds names), or the sentence why it cannot
// go: a path that names no file or folder is refused, never passed over in silence.
std::expected<Wanted, std::string> upload_source(std::string_view given) {
  fs::path local(unicode::unescape_raw(given));
  auto refused = [&](std::string_view why) {
    return std::unexpected("cannot upload " + unicode::lossy(local.string()) + ": " + std::string(why) +
                           std::string(NOTHING_UPLOADED));
  };
  std::error_code ec;
  auto type = fs::status(local, ec).type();
  if (ec) return refused(ec.message());
  if (type != fs::file_type::directory && type != fs::file_type::regular) return refused("it is neither a file nor a folder");
  std::string name = upload_name(local);
  if (name.empty()) {
    // "N/.." names N's folder: it goes up under that folder's own name.
    fs::path real = fs::canonical(local, ec);
    if (ec) return refused(ec.message());
    local = std::move(real);
    name = upload_name(local);
    if (name.empty()) return refused("it has no name to give the copy");
  }
  return Wanted{std::move(local), std::move(name), type == fs::file_type::directory, {}};
}

}  // namespace

rt::Task<Result> sftp_upload(Ctx ctx, Args a) {
  std::uint32_t term = a.u32("termId");
  auto files = co_await tab_files(*ctx.state, term);
  if (!files) co_return failed(files.error());
  std::optional<std::string> session = saved_connection_of(*ctx.state, term);
  std::string dir = remote_path(a, "remoteDir");
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  std::vector<Wanted> wanted;
  for (const std::string& given : a.texts("localPaths")) {
    auto w = upload_source(given);
    if (!w) co_return failed(w.error());
    wanted.push_back(std::move(*w));
  }
  for (Wanted& w : wanted) w.resolved = co_await landing(*files, dir, w.name);
  // Two uploads writing one remote path would leave neither file there (and a resumed one would
  // continue the other's content): the path is refused while an upload to it is unfinished. The
  // same file sent again to the same place while its upload failed or is paused resumes that one.
  std::vector<std::pair<std::uint32_t, std::size_t>> fresh;  // new jobs and what each sends
  auto views = ctx.state->queue.with([&](Queue& q) -> std::expected<std::vector<JobView>, std::string> {
    std::vector<std::optional<std::uint32_t>> again(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const Wanted& w = wanted[i];
      std::string remote = unicode::lossy(dir + "/" + w.name);
      auto twice = std::find_if(wanted.begin(), wanted.begin() + static_cast<std::ptrdiff_t>(i),
                                [&](const Wanted& o) { return Queue::overlap(o.resolved, w.resolved); });
      if (twice != wanted.begin() + static_cast<std::ptrdiff_t>(i))
        return std::unexpected(unicode::lossy(twice->local.string()) + " and " + unicode::lossy(w.local.string()) +
                               " would both be uploaded to " + remote +
                               "; send them to different folders" + std::string(NOTHING_UPLOADED));
      const Job* held = q.upload_holding(term, session, w.resolved);
      if (!held) continue;
      if (held->state == JobState::Queued || held->state == JobState::Running)
        return std::unexpected(remote + " is already being uploaded; wait until that upload has ended");
      if (held->local == w.local && held->is_dir == w.is_dir && held->resolved == w.resolved) {
        again[i] = held->transfer_id;
        continue;
      }
      std::string other = unicode::lossy(held->remote);
      if (held->state == JobState::Paused)
        return std::unexpected("the upload to " + other + " is paused; cancel it in the transfers to send another file there");
      return std::unexpected("the upload to " + other +
                             " failed and can still be resumed; cancel it in the transfers to send another file there");
    }
    std::vector<JobView> out;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const Wanted& w = wanted[i];
      if (again[i]) {
        if (auto v = q.resume(*again[i])) out.push_back(std::move(*v));
        continue;
      }
      out.push_back(q.add(term, session, unicode::lossy(w.name), "up", dir + "/" + w.name, w.local, w.is_dir,
                          w.resolved));
      fresh.emplace_back(out.back().transfer_id, i);
    }
    return out;
  });
  if (!views) co_return failed(views.error());
  // The same upload, as an earlier process of the application left it, goes on from there: what
  // it put in place stays, and its partial files are continued or removed.
  auto reach = transfers::reach_of_tab(*ctx.state, term);
  if ((session || reach) && ctx.state->job_logs)
    for (auto [id, i] : fresh) {
      const Wanted& w = wanted[i];
      JobOwner owner{session.value_or(""), "up", w.local.string(), dir + "/" + w.name, w.is_dir, reach};
      if (auto left = ctx.state->job_logs->adopt(owner))
        ctx.state->queue.with([&](Queue& q) { q.go_on_from(id, left->log, left->record); });
    }
  OJson ids = OJson::array();
  for (const JobView& view : *views) {
    transfers::emit(*ctx.app, *ctx.state, view);
    ids.push_back(view.transfer_id);
  }
  transfers::pump(*ctx.app, ctx.state);
  co_return ids;
}

rt::Task<Result> sftp_download(Ctx ctx, Args a) {
  std::uint32_t term = a.u32("termId");
  {
    auto files = co_await tab_files(*ctx.state, term);
    if (!files) co_return failed(files.error());
  }
  std::string remote = remote_path(a, "remote");
  std::string name = download_name(remote);
  auto downloads = platform::downloads_dir();
  if (!downloads) co_return failed("no Downloads folder");
  std::error_code ec;
  fs::create_directories(*downloads, ec);  // a failure shows when the job writes there
  std::optional<std::string> session = saved_connection_of(*ctx.state, term);
  bool is_dir = a.boolean("isDir");
  // The path is chosen outside the queue's lock (it looks at the disk) and then claimed under it;
  // a path another waiting download has claimed meanwhile is passed over.
  std::set<fs::path> claimed;
  std::optional<JobView> view;
  while (!view) {
    fs::path local = unique_local(*downloads, name, [&](const fs::path& p) { return claimed.contains(p); });
    view = ctx.state->queue.with([&](Queue& q) -> std::optional<JobView> {
      if (q.local_taken(local)) return std::nullopt;
      return q.add(term, session, unicode::lossy(name), "down", remote, local, is_dir);
    });
    if (!view) claimed.insert(std::move(local));
  }
  transfers::emit(*ctx.app, *ctx.state, *view);
  transfers::pump(*ctx.app, ctx.state);
  co_return OJson(view->transfer_id);
}

}  // namespace zd::commands
