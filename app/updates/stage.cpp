#include "app/updates/stage.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/random.h"

namespace zd::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view OUTSIDE = "the update contains a path outside the app";
constexpr std::string_view STAGING_PREFIX = "zavikterm-update";
constexpr std::string_view NAME_CHARS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int READ_BLOCK_BYTES = 64 * 1024;

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a, std::string_view fallback) {
  const char* e = archive_error_string(a);
  return e ? std::string(e) : std::string(fallback);
}

std::optional<fs::path> make_staging(const fs::path& base) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name(STAGING_PREFIX);
    Bytes r = random_bytes(6);
    for (auto b : r) name += NAME_CHARS[b % NAME_CHARS.size()];
    fs::path p = base / name;
    if (::mkdir(p.c_str(), 0700) == 0) return p;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The system temporary folder, else the folder around the bundle: the first on the bundle's volume.
std::expected<fs::path, std::string> staging_base(const fs::path& bundle, const fs::path& parent) {
  struct stat own {};
  if (::lstat(bundle.c_str(), &own) != 0) return std::unexpected(std::string(std::strerror(errno)));
  std::error_code ec;
  std::vector<fs::path> candidates;
  if (fs::path tmp = fs::temp_directory_path(ec); !ec) candidates.push_back(tmp);
  candidates.push_back(parent);
  for (const auto& c : candidates) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0 && st.st_dev == own.st_dev) return c;
  }
  return std::unexpected(std::string("no temporary folder on the app's volume"));
}

// The first ".app" in the folder's listing whose Contents holds Info.plist and MacOS.
std::expected<fs::path, std::string> staged_app(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec.message());
  std::optional<fs::path> app;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".app") {
      app = it->path();
      break;
    }
  }
  if (!app) return std::unexpected(std::string("the update holds no app"));
  fs::path contents = *app / "Contents";
  auto plist = fs::symlink_status(contents / "Info.plist", ec);
  auto macos = fs::symlink_status(contents / "MacOS", ec);
  if (!fs::is_directory(fs::symlink_status(contents, ec)) || !fs::is_regular_file(plist) || !fs::is_directory(macos))
    return std::unexpected(std::string("the update's app is incomplete"));
  return *app;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

// A relative archive name without "..": the name inside `into`, or none.
std::optional<fs::path> entry_inside(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path p(name);
  fs::path out;
  for (const auto& part : p) {
    if (part == "..") return std::nullopt;
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  if (out.empty()) return fs::path(".");
  return out;
}

// A link target that can only resolve downwards from the link's own folder.
bool safe_link_target(std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  for (const auto& part : fs::path(target))
    if (part == "..") return false;
  return true;
}

std::expected<void, std::string> unpack(ByteView archive_bytes, const fs::path& into_given) {
  std::error_code ec;
  // No link on the way in: the writer refuses to write through links anywhere on the path.
  fs::path into = fs::canonical(into_given, ec);
  if (ec) return std::unexpected(ec.message());
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(std::string("the archive library did not start"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(in.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK)
    return std::unexpected(archive_text(in.get(), "the update is not a gzip-compressed tar archive"));
  if (archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP)
    return std::unexpected(std::string("the update is not a gzip-compressed tar archive"));
  while (true) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(in.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return std::unexpected(archive_text(in.get(), "the update archive is damaged"));
    const char* name = archive_entry_pathname(e);
    auto rel = entry_inside(name ? name : "");
    if (!rel) return std::unexpected(std::string(OUTSIDE));
    auto type = archive_entry_filetype(e);
    // A name that reduces to the unpack folder itself would replace it: only the folder entry
    // that "tar -C dir ." writes is harmless, and it is skipped so its mode is not taken either.
    if (*rel == ".") {
      if (type == AE_IFDIR && !archive_entry_hardlink(e)) continue;
      return std::unexpected(std::string(OUTSIDE));
    }
    if (const char* hard = archive_entry_hardlink(e)) {
      auto target = entry_inside(hard);
      if (!target || *target == ".") return std::unexpected(std::string(OUTSIDE));
      archive_entry_set_hardlink(e, (into / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (!target || !safe_link_target(target)) return std::unexpected(std::string(OUTSIDE));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected(std::string("the update contains an entry that is not a file, folder or link"));
    }
    archive_entry_set_pathname(e, (into / *rel).c_str());
    // Owners stay this user's; no set-id bits from an archive.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
    if (archive_write_header(out.get(), e) != ARCHIVE_OK)
      return std::unexpected(archive_text(out.get(), "an entry of the update could not be written"));
    if (archive_entry_size(e) > 0 && type == AE_IFREG && !archive_entry_hardlink(e)) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      while ((r = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK)
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
          return std::unexpected(archive_text(out.get(), "an entry of the update could not be written"));
      if (r != ARCHIVE_EOF) return std::unexpected(archive_text(in.get(), "the update archive is damaged"));
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return std::unexpected(archive_text(out.get(), "an entry of the update could not be written"));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return std::unexpected(archive_text(out.get(), "the update could not be written"));
  return {};
}

std::optional<std::string> not_writable(const fs::path& bundle) {
  for (const fs::path& p : {bundle.parent_path(), bundle, bundle / "Contents"})
    if (::faccessat(AT_FDCWD, p.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
      return "this user cannot change " + p.string() + " (" + std::strerror(errno) + ")";
  return std::nullopt;
}

std::expected<Staged, std::string> stage_update(const fs::path& bundle, ByteView archive_bytes) {
  if (!bundle.has_parent_path() || bundle.parent_path() == bundle) return std::unexpected(std::string("the app has no folder around it"));
  fs::path parent = bundle.parent_path();
  auto base = staging_base(bundle, parent);
  if (!base) return std::unexpected(base.error());
  // The swap renames inside the bundle and its folder: without the right to, it would reopen the old
  // version and the install would pass for done.
  if (auto why = not_writable(bundle)) return std::unexpected(*why);
  auto folder = make_staging(*base);
  if (!folder) return std::unexpected(std::string(std::strerror(errno)));
  auto fail = [&](std::string why) -> std::expected<Staged, std::string> {
    remove_quietly(*folder);
    return std::unexpected(std::move(why));
  };
  if (auto r = unpack(archive_bytes, *folder); !r) return fail(r.error());
  auto app = staged_app(*folder);
  if (!app) return fail(app.error());
  return Staged{*folder, *app / "Contents"};
}

std::expected<void, UpdateError> install_replacing(const fs::path& bundle, ByteView archive_bytes) {
  if (!bundle.has_parent_path() || bundle.parent_path() == bundle)
    return std::unexpected(UpdateError::io("the app has no folder around it"));
  auto base = staging_base(bundle, bundle.parent_path());
  if (!base) return std::unexpected(UpdateError::io(base.error()));
  auto folder = make_staging(*base);
  if (!folder) return std::unexpected(UpdateError::io(std::strerror(errno)));
  if (auto r = unpack(archive_bytes, *folder); !r) {
    remove_quietly(*folder);
    return std::unexpected(UpdateError::other(r.error()));
  }
  auto app = staged_app(*folder);
  if (!app) {
    remove_quietly(*folder);
    return std::unexpected(UpdateError::other(app.error()));
  }
  fs::path previous = *folder / "previous.app";
  std::error_code ec;
  fs::rename(bundle, previous, ec);
  if (ec) {
    remove_quietly(*folder);
    return std::unexpected(UpdateError::io(ec.message()));
  }
  fs::rename(*app, bundle, ec);
  if (ec) {
    std::error_code back;
    fs::rename(previous, bundle, back);
    if (back) return std::unexpected(UpdateError{UpdateError::Kind::RestoreFailed, previous.string()});
    remove_quietly(*folder);
    return std::unexpected(UpdateError::io(ec.message()));
  }
  remove_quietly(*folder);
  ::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0);
  return {};
}

}  // namespace zd::updates
