#include "ssh/sftp_client.h"

#include <algorithm>

#include "ssh/actor.h"
#include "ssh/sftp_session.h"

namespace zd::ssh {

using namespace sftp;
using detail::SftpSlot;

namespace {

// The answer as (type, reader positioned after the id).
struct Answer {
  std::uint8_t type;
  Reader r;
};

Answer open_answer(const Bytes& body) {
  Reader r(body);
  auto type = r.u8();
  r.u32();
  return {type.value_or(0), r};
}

template <class T>
std::expected<T, SshError> fail(SshError e) {
  return std::unexpected(std::move(e));
}

SshError unexpected_answer() { return se("the server sent an unexpected SFTP answer"); }

// A status answer as an error (OK as success).
std::expected<void, SshError> status_of(Answer& a) {
  auto code = a.r.u32();
  if (!code) return std::unexpected(unexpected_answer());
  if (*code == FX_OK) return {};
  auto msg = a.r.str();
  return std::unexpected(status_error(*code, msg.value_or("")));
}

std::expected<void, SshError> want_ok(const Bytes& body) {
  Answer a = open_answer(body);
  if (a.type != FXP_STATUS) return std::unexpected(unexpected_answer());
  return status_of(a);
}

std::expected<Attrs, SshError> want_attrs(const Bytes& body) {
  Answer a = open_answer(body);
  if (a.type == FXP_STATUS) {
    auto s = status_of(a);
    return std::unexpected(s ? unexpected_answer() : s.error());
  }
  if (a.type != FXP_ATTRS) return std::unexpected(unexpected_answer());
  auto attrs = a.r.attrs();
  if (!attrs) return std::unexpected(unexpected_answer());
  return *attrs;
}

std::expected<std::string, SshError> want_handle(const Bytes& body) {
  Answer a = open_answer(body);
  if (a.type == FXP_STATUS) {
    auto s = status_of(a);
    return std::unexpected(s ? unexpected_answer() : s.error());
  }
  auto h = a.type == FXP_HANDLE ? a.r.str() : std::nullopt;
  if (!h) return std::unexpected(unexpected_answer());
  return *h;
}

// NAME items; none at the end of a folder.
std::expected<std::optional<std::vector<SftpClient::DirItem>>, SshError> want_names(const Bytes& body) {
  Answer a = open_answer(body);
  if (a.type == FXP_STATUS) {
    Reader peek = a.r;
    if (peek.u32() == FX_EOF) return std::nullopt;
    auto s = status_of(a);
    return std::unexpected(s ? unexpected_answer() : s.error());
  }
  if (a.type != FXP_NAME) return std::unexpected(unexpected_answer());
  auto count = a.r.u32();
  if (!count) return std::unexpected(unexpected_answer());
  std::vector<SftpClient::DirItem> items;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto name = a.r.str();
    auto longname = a.r.str();
    auto attrs = name && longname ? a.r.attrs() : std::nullopt;
    if (!attrs) return std::unexpected(unexpected_answer());
    items.push_back({std::move(*name), std::move(*longname), *attrs});
  }
  return items;
}

std::expected<std::string, SshError> want_one_name(const Bytes& body) {
  auto names = want_names(body);
  if (!names) return std::unexpected(names.error());
  if (!*names || (*names)->empty()) return std::unexpected(unexpected_answer());
  return std::move((*names)->front().name);
}

// One request whose only field is a path, its answer read by `parse`.
template <class T>
rt::Task<std::expected<T, SshError>> path_request(SftpClient& c, std::uint8_t type, std::string path,
                                                  std::expected<T, SshError> (*parse)(const Bytes&)) {
  auto p = c.ask(type, [&](Writer& w) { w.str(path); });
  auto a = co_await c.wait(std::move(p));
  if (!a) co_return fail<T>(a.error());
  co_return parse(*a);
}

// Reads an open file to its end, then closes it.
rt::Task<std::expected<Bytes, SshError>> read_open(SftpClient& c, std::string handle_text) {
  const std::string* handle = &handle_text;
  Bytes data;
  std::optional<SshError> failed;
  std::size_t chunk = c.read_chunk();
  for (;;) {
    auto offset = static_cast<std::uint64_t>(data.size());
    auto a_p =
        c.ask(FXP_READ, [&](Writer& w) { w.str(*handle).u64(offset).u32(static_cast<std::uint32_t>(chunk)); });
    auto a = co_await c.wait(std::move(a_p));
    if (!a) {
      failed = a.error();
      break;
    }
    Answer ans = open_answer(*a);
    if (ans.type == FXP_STATUS) {
      Reader peek = ans.r;
      if (peek.u32() == FX_EOF) break;
      auto s = status_of(ans);
      failed = s ? unexpected_answer() : s.error();
      break;
    }
    auto d = ans.type == FXP_DATA ? ans.r.view() : std::nullopt;
    if (!d || d->size() > chunk) {
      failed = unexpected_answer();
      break;
    }
    data.insert(data.end(), d->begin(), d->end());
  }
  auto closed = co_await c.close_handle(*handle);
  if (failed) co_return fail<Bytes>(*failed);
  if (!closed) co_return fail<Bytes>(closed.error());
  co_return data;
}

// Opens with `flags` and `attrs`, writes every block at once, optionally syncs, then closes.
rt::Task<std::expected<void, SshError>> write_with(SftpClient& c, std::string path, Bytes data, std::uint32_t flags,
                                                   Attrs attrs, bool sync) {
  using Pending = SftpClient::Pending;
  auto o_p = c.ask(FXP_OPEN, [&](Writer& w) { w.str(path).u32(flags).attrs(attrs); });
  auto o = co_await c.wait(std::move(o_p));
  if (!o) co_return fail<void>(o.error());
  auto handle = want_handle(*o);
  if (!handle) co_return fail<void>(handle.error());
  // Every block goes out at once; the file is complete when every answer says OK.
  std::vector<Pending> writes;
  std::size_t chunk = c.write_chunk();
  for (std::size_t off = 0; off < data.size(); off += chunk) {
    std::size_t n = std::min(chunk, data.size() - off);
    std::uint32_t id = c.next_id();
    writes.push_back(c.send(
        Writer(FXP_WRITE).u32(id).str(*handle).u64(off).bytes(ByteView(data.data() + off, n)).finish(), id));
  }
  std::optional<SshError> failed;
  for (auto& p : writes) {
    auto a = co_await c.wait(p);
    auto ok = a ? want_ok(*a) : std::expected<void, SshError>(std::unexpected(a.error()));
    if (!ok && !failed) failed = ok.error();
  }
  if (!failed && sync) {
    auto f_p = c.ask(FXP_EXTENDED, [&](Writer& w) { w.str("fsync@openssh.com").str(*handle); });
    auto f = co_await c.wait(std::move(f_p));
    auto ok = f ? want_ok(*f) : std::expected<void, SshError>(std::unexpected(f.error()));
    if (!ok) failed = ok.error();
  }
  auto closed = co_await c.close_handle(*handle);
  if (failed) co_return fail<void>(*failed);
  if (!closed) co_return fail<void>(closed.error());
  std::expected<void, SshError> ok;
  co_return ok;
}

}  // namespace

SftpClient::SftpClient(std::shared_ptr<detail::Actor> actor, std::shared_ptr<detail::SftpLink> link)
    : actor_(std::move(actor)), link_(std::move(link)) {}

SftpClient::~SftpClient() { link_->close(); }

std::uint32_t SftpClient::next_id() { return link_->next_id(); }

SftpClient::Pending SftpClient::send(Bytes packet, std::uint32_t id) {
  return link_->submit(std::move(packet), id);
}

rt::Task<std::expected<Bytes, SshError>> SftpClient::wait(Pending p) {
  auto a = co_await detail::await_answer(std::move(p));
  // No answer (the session ended, or the server said nothing in time): the link's own sentence.
  std::expected<Bytes, SshError> r = fail<Bytes>(SshError::said(a ? std::string() : a.error()));
  if (a) r = std::move(*a);
  co_return r;
}

SftpClient::Pending SftpClient::ask(std::uint8_t type, const std::function<void(Writer&)>& fields) {
  std::uint32_t id = next_id();
  Writer w(type);
  w.u32(id);
  fields(w);
  return send(w.finish(), id);
}

std::size_t SftpClient::in_flight() const { return link_->outstanding.load(); }
std::size_t SftpClient::read_chunk() const { return link_->read_chunk; }
std::size_t SftpClient::write_chunk() const { return link_->write_chunk; }
std::vector<std::pair<std::string, std::string>> SftpClient::extensions() const { return link_->extensions; }

SftpClient::Result<std::string> SftpClient::home() {
  std::string dot = ".";
  auto r = co_await canonicalize(std::move(dot));
  co_return r;
}

SftpClient::Result<std::string> SftpClient::canonicalize(std::string path) {
  auto r = co_await path_request<std::string>(*this, FXP_REALPATH, std::move(path), &want_one_name);
  co_return r;
}

SftpClient::Result<sftp::Attrs> SftpClient::stat_attrs(std::string path) {
  auto r = co_await path_request<sftp::Attrs>(*this, FXP_STAT, std::move(path), &want_attrs);
  co_return r;
}

SftpClient::Result<sftp::Attrs> SftpClient::lstat_attrs(std::string path) {
  auto r = co_await path_request<sftp::Attrs>(*this, FXP_LSTAT, std::move(path), &want_attrs);
  co_return r;
}

SftpClient::Result<sftp::Attrs> SftpClient::fstat_attrs(std::string handle) {
  auto r = co_await path_request<sftp::Attrs>(*this, FXP_FSTAT, std::move(handle), &want_attrs);
  co_return r;
}

SftpClient::Result<SftpClient::Stat> SftpClient::stat(std::string path) {
  auto a = co_await stat_attrs(std::move(path));
  if (!a) co_return fail<Stat>(a.error());
  Stat st{a->size.value_or(0), a->mtime};
  co_return st;
}

SftpClient::Result<void> SftpClient::mkdir(std::string path) {
  auto a_p = ask(FXP_MKDIR, [&](Writer& w) { w.str(path).attrs({}); });
  auto a = co_await wait(std::move(a_p));
  if (!a) co_return fail<void>(a.error());
  co_return want_ok(*a);
}

SftpClient::Result<void> SftpClient::remove_file(std::string path) {
  auto r = co_await path_request<void>(*this, FXP_REMOVE, std::move(path), &want_ok);
  co_return r;
}

SftpClient::Result<void> SftpClient::remove_dir(std::string path) {
  auto r = co_await path_request<void>(*this, FXP_RMDIR, std::move(path), &want_ok);
  co_return r;
}

SftpClient::Result<void> SftpClient::rename(std::string from, std::string to) {
  auto a_p = ask(FXP_RENAME, [&](Writer& w) { w.str(from).str(to); });
  auto a = co_await wait(std::move(a_p));
  if (!a) co_return fail<void>(a.error());
  co_return want_ok(*a);
}

SftpClient::Result<void> SftpClient::chmod(std::string path, std::uint32_t mode) {
  Attrs attrs;
  attrs.permissions = mode & 07777;
  auto a_p = ask(FXP_SETSTAT, [&](Writer& w) { w.str(path).attrs(attrs); });
  auto a = co_await wait(std::move(a_p));
  if (!a) co_return fail<void>(a.error());
  co_return want_ok(*a);
}

SftpClient::Result<std::string> SftpClient::open(const std::string& path, std::uint32_t flags) {
  auto a_p = ask(FXP_OPEN, [&](Writer& w) { w.str(path).u32(flags).attrs({}); });
  auto a = co_await wait(std::move(a_p));
  if (!a) co_return fail<std::string>(a.error());
  co_return want_handle(*a);
}

SftpClient::Result<void> SftpClient::close_handle(const std::string& handle) {
  auto a_p = ask(FXP_CLOSE, [&](Writer& w) { w.str(handle); });
  auto a = co_await wait(std::move(a_p));
  if (!a) co_return fail<void>(a.error());
  co_return want_ok(*a);
}

SftpClient::Result<std::vector<SftpClient::DirItem>> SftpClient::read_dir(std::string path, std::string advice) {
  auto a_p = ask(FXP_OPENDIR, [&](Writer& w) { w.str(path); });
  auto a = co_await wait(std::move(a_p));
  if (!a) co_return fail<std::vector<DirItem>>(a.error());
  auto handle = want_handle(*a);
  if (!handle) co_return fail<std::vector<DirItem>>(handle.error());
  std::vector<DirItem> items;
  std::optional<SshError> failed;
  for (;;) {
    auto r_p = ask(FXP_READDIR, [&](Writer& w) { w.str(*handle); });
    auto r = co_await wait(std::move(r_p));
    if (!r) {
      failed = r.error();
      break;
    }
    auto names = want_names(*r);
    if (!names) {
      failed = names.error();
      break;
    }
    if (!*names) break;
    for (auto& it : **names)
      if (it.name != "." && it.name != "..") items.push_back(std::move(it));
    // A server that never ends a folder would otherwise grow this list until memory runs out.
    if (items.size() > MAX_TREE_ENTRIES) {
      failed = SshError::said("the folder holds more than " + std::to_string(MAX_TREE_ENTRIES) + " entries; " + advice);
      break;
    }
  }
  auto closed = co_await close_handle(*handle);
  if (failed) co_return fail<std::vector<DirItem>>(*failed);
  if (!closed) co_return fail<std::vector<DirItem>>(closed.error());
  co_return items;
}

SftpClient::Result<std::vector<Entry>> SftpClient::list(std::string path) {
  // The panel cannot show such a folder; the terminal can.
  auto items = co_await read_dir(path, "list it in the terminal instead");
  if (!items) co_return fail<std::vector<Entry>>(items.error());
  // The links' STATs go out together; their answers are matched as they come.
  std::vector<std::pair<std::size_t, Pending>> probes;
  for (std::size_t i = 0; i < items->size(); ++i) {
    if ((*items)[i].attrs.type() != TYPE_LINK) continue;
    std::uint32_t id = next_id();
    probes.emplace_back(i, send(Writer(FXP_STAT).u32(id).str(join(path, (*items)[i].name)).finish(), id));
  }
  std::vector<bool> to_dir(items->size(), false);
  for (auto& [i, p] : probes) {
    auto a = co_await wait(p);
    if (!a) continue;
    auto attrs = want_attrs(*a);
    to_dir[i] = attrs && attrs->is_dir();
  }
  std::vector<Entry> out;
  out.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto& it = (*items)[i];
    out.push_back(entry_from(std::move(it.name), it.attrs, to_dir[i], it.longname));
  }
  list_order(out);
  co_return out;
}

SftpClient::Result<Bytes> SftpClient::read_file(std::string path) {
  auto handle = co_await open(path, FXF_READ);
  if (!handle) co_return fail<Bytes>(handle.error());
  auto r = co_await read_open(*this, std::move(*handle));
  co_return r;
}

SftpClient::Result<std::optional<Bytes>> SftpClient::read_file_if_exists(std::string path) {
  using R = std::expected<std::optional<Bytes>, SshError>;
  auto a_p = ask(FXP_OPEN, [&](Writer& w) { w.str(path).u32(FXF_READ).attrs({}); });
  auto a = co_await wait(std::move(a_p));
  if (!a) co_return R(std::unexpected(a.error()));
  Answer ans = open_answer(*a);
  if (ans.type == FXP_STATUS) {
    Reader peek = ans.r;
    if (peek.u32() == FX_NO_SUCH_FILE) co_return R(std::nullopt);
  }
  auto handle = want_handle(*a);
  if (!handle) co_return R(std::unexpected(handle.error()));
  auto data = co_await read_open(*this, std::move(*handle));
  if (!data) co_return R(std::unexpected(data.error()));
  co_return R(std::move(*data));
}

SftpClient::Result<void> SftpClient::write_file(std::string path, Bytes data) {
  auto r = co_await write_with(*this, std::move(path), std::move(data), FXF_WRITE | FXF_CREAT | FXF_TRUNC, {}, false);
  co_return r;
}

SftpClient::Result<void> SftpClient::write_new_file(std::string path, Bytes data, std::uint32_t mode) {
  Attrs attrs;
  attrs.permissions = mode & 07777;
  auto r = co_await write_with(*this, std::move(path), std::move(data), FXF_WRITE | FXF_CREAT | FXF_EXCL, attrs,
                               has_extension("fsync@openssh.com"));
  co_return r;
}

bool SftpClient::has_extension(std::string_view name) const {
  return std::ranges::any_of(link_->extensions, [&](const auto& e) { return e.first == name; });
}

SftpClient::Result<void> SftpClient::posix_rename(std::string from, std::string to) {
  auto a_p = ask(FXP_EXTENDED, [&](Writer& w) { w.str("posix-rename@openssh.com").str(from).str(to); });
  auto a = co_await wait(std::move(a_p));
  if (!a) co_return fail<void>(a.error());
  co_return want_ok(*a);
}

bool SftpClient::ended() const { return link_->ended(); }

rt::Task<void> SftpClient::close() {
  link_->close();
  co_await detail::Signal::wait(link_->gone);
}

}  // namespace zd::ssh
