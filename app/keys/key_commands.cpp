#include "app/keys/key_commands.h"

#include "app/terms/ssh_tabs.h"
#include "base/hex.h"
#include "base/random.h"
#include "base/unicode.h"
#include "platform/dirs.h"
#include "ssh/keymgr.h"
#include "ssh/sftp_client.h"

namespace zd::sshkeys {

std::expected<std::filesystem::path, std::string> ssh_dir() {
  auto home = platform::home_dir();
  if (!home) return std::unexpected(std::string("no home folder"));
  return *home / ".ssh";
}

}  // namespace zd::sshkeys

namespace zd::commands {
namespace {

namespace keymgr = ssh::keymgr;
using ssh::SftpClient;

std::string without_trailing_slashes(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// Replaces the server's authorized_keys with `text` so that no reader ever sees it half written:
// a new file beside it (0600) is written whole, then renamed over it. Without posix-rename the old
// file is moved aside first and only removed once the new one is in place (or put back).
rt::Task<std::expected<void, std::string>> replace_file(SftpClient& sftp, const std::string& folder,
                                                        const std::string& target, bool existed, std::string text) {
  using R = std::expected<void, std::string>;
  const std::string tag = hex_encode(random_bytes(6));
  const std::string tmp = folder + "/.authorized_keys." + tag + ".new";
  auto wrote = co_await sftp.write_new_file(tmp, Bytes(text.begin(), text.end()), 0600);
  if (!wrote) {
    (void)co_await sftp.remove_file(tmp);
    co_return R(std::unexpected(s(wrote.error())));
  }
  // The server's umask may have narrowed the mode given at creation; this sets it exactly.
  if (auto mode = co_await sftp.chmod(tmp, 0600); !mode) {
    (void)co_await sftp.remove_file(tmp);
    co_return R(std::unexpected(s(mode.error())));
  }
  // One atomic step where the server offers it; a server that offers it and then refuses it still
  // gets the two-step replacement below.
  if (sftp.has_extension("posix-rename@openssh.com"))
    if (auto moved = co_await sftp.posix_rename(tmp, target)) co_return R();
  std::string old;
  if (existed) {
    old = folder + "/.authorized_keys." + tag + ".old";
    if (auto aside = co_await sftp.rename(target, old); !aside) {
      (void)co_await sftp.remove_file(tmp);
      co_return R(std::unexpected(s(aside.error())));
    }
  }
  if (auto moved = co_await sftp.rename(tmp, target); !moved) {
    if (existed) (void)co_await sftp.rename(old, target);
    (void)co_await sftp.remove_file(tmp);
    co_return R(std::unexpected(s(moved.error())));
  }
  if (existed) (void)co_await sftp.remove_file(old);
  co_return R();
}

// Steps 4 to 14 of an install, on an open SFTP session.
rt::Task<Result> install_over(SftpClient& sftp, std::string line) {
  auto fail = [](std::string text) { return Result(std::unexpected(std::move(text))); };
  auto home = co_await sftp.canonicalize(".");
  if (!home) co_return fail(s(home.error()));
  const std::string folder = without_trailing_slashes(*home) + "/.ssh";
  auto key = ssh::openssh::parse_public(unicode::trim(line));
  if (!key) co_return fail(s(ssh::SshError::key(key.error())));
  const std::string install = ssh::openssh::public_line(*key);
  const std::string file = without_trailing_slashes(folder) + "/authorized_keys";

  (void)co_await sftp.mkdir(folder);
  (void)co_await sftp.chmod(folder, 0700);

  // Only a file that is not there counts as empty: any other failure to read it stops here, since
  // writing would drop the keys it holds.
  auto current = co_await sftp.read_file_if_exists(file);
  if (!current) co_return fail(s(current.error()));
  const bool existed = current->has_value();
  // Lines are compared as text; the file is written back with its own bytes.
  const std::string raw = existed ? std::string(as_chars(**current)) : std::string();
  const std::string existing = unicode::lossy(raw);

  std::size_t start = 0;
  while (start <= existing.size()) {
    std::size_t end = existing.find('\n', start);
    std::string_view row = std::string_view(existing).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (keymgr::same_key(row, *key)) co_return OJson("already");
    if (end == std::string::npos) break;
    start = end + 1;
  }

  std::string text = raw;
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += install + "\n";
  auto replaced = co_await replace_file(sftp, folder, file, existed, std::move(text));
  if (!replaced) co_return fail(replaced.error());
  co_return OJson("added");
}

}  // namespace

Result ssh_keys_list(Ctx&, const Args&) {
  auto dir = sshkeys::ssh_dir();
  if (!dir) return std::unexpected(dir.error());
  OJson out = OJson::array();
  for (const auto& k : keymgr::list_keys(*dir)) out.push_back(k.to_json());
  return out;
}

Result ssh_key_public(Ctx&, const Args& a) {
  auto dir = sshkeys::ssh_dir();
  if (!dir) return std::unexpected(dir.error());
  auto line = keymgr::public_line(*dir, a.text("name"));
  if (!line) return std::unexpected(s(line.error()));
  return OJson(*line);
}

Result ssh_key_generate(Ctx&, const Args& a) {
  auto dir = sshkeys::ssh_dir();
  if (!dir) return std::unexpected(dir.error());
  std::optional<Secret> passphrase;
  if (auto p = a.opt_text("passphrase")) passphrase = Secret::take(std::move(*p));
  const std::string name(unicode::trim(a.text("name")));
  auto info = keymgr::generate_ed25519(*dir, name, std::move(passphrase), a.text("comment"));
  if (!info) return std::unexpected(s(info.error()));
  return info->to_json();
}

rt::Task<Result> ssh_key_install(Ctx ctx, Args a) {
  auto fail = [](std::string text) { return Result(std::unexpected(std::move(text))); };
  auto dir = sshkeys::ssh_dir();
  if (!dir) co_return fail(dir.error());
  auto line = keymgr::public_line(*dir, a.text("keyName"));
  if (!line) co_return fail(s(line.error()));

  auto conn = co_await connect_saved(*ctx.app, ctx.state, a.text("sessionId"), true);
  if (!conn) co_return fail(conn.error());
  std::shared_ptr<ssh::SshConnection> connection = std::move(*conn);
  Result out;
  auto sftp = co_await connection->open_sftp();
  if (!sftp) {
    // "no SFTP" only when the server said so; a shell or session that failed is another story.
    std::string lead = sftp.error().is_no_sftp() ? "this host has no SFTP" : "SFTP could not start on this host";
    out = fail(lead + ", so the key cannot be installed automatically (" + sftp.error().reason() +
               "). Copy the public key and add it to ~/.ssh/authorized_keys by hand.");
  } else {
    out = co_await install_over(**sftp, *line);
    co_await (*sftp)->close();
    sftp->reset();
  }
  co_await connection->disconnect();
  co_return out;
}

}  // namespace zd::commands
