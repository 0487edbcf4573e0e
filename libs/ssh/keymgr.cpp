#include "ssh/keymgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "base/fsutil.h"
#include "base/unicode.h"

namespace zd::ssh::keymgr {
namespace fs = std::filesystem;
namespace {

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The whole file as text; the system's error text when it cannot be read.
std::expected<std::string, std::string> read_text(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(os_error_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// One key as listed, from its public file and the private file beside it.
std::optional<KeyInfo> describe(const fs::path& folder, const std::string& name) {
  auto text = read_text(folder / (name + ".pub"));
  if (!text) return std::nullopt;
  auto key = openssh::parse_public(trim_ascii(*text));
  if (!key) return std::nullopt;
  KeyInfo info{name, key->algorithm, openssh::fingerprint(*key), unicode::lossy(key->comment), false, false};
  // "Read as text": a private file that is not UTF-8 counts as missing.
  if (auto priv = read_text(folder / name); priv && unicode::valid_utf8(*priv)) {
    info.has_private = true;
    // A private key in another format (PEM) is not looked into: not known to be encrypted.
    if (auto h = openssh::read_private(*priv)) info.encrypted = h->cipher != "none";
    wipe(*priv);
  } else if (priv) {
    wipe(*priv);
  }
  return info;
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

OJson KeyInfo::to_json() const {
  OJson j = OJson::object();
  j["name"] = name;
  j["algorithm"] = algorithm;
  j["fingerprint"] = fingerprint;
  j["comment"] = comment;
  j["has_private"] = has_private;
  j["encrypted"] = encrypted;
  return j;
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > NAME_MAX_BYTES || name.front() == '.' || name.ends_with(".pub")) return false;
  return std::ranges::all_of(name, name_char);
}

std::vector<KeyInfo> list_keys(const fs::path& folder) {
  std::vector<KeyInfo> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".pub") continue;
    std::string name = p.stem().string();
    if (!unicode::valid_utf8(name)) continue;
    if (auto info = describe(folder, name)) out.push_back(std::move(*info));
  }
  std::ranges::stable_sort(out, {}, &KeyInfo::name);
  return out;
}

std::expected<std::string, SshError> public_line(const fs::path& folder, std::string_view name) {
  if (!valid_name(name)) return std::unexpected(SshError::key(std::string(BAD_NAME_READ)));
  auto text = read_text(folder / (std::string(name) + ".pub"));
  if (!text) return std::unexpected(SshError::key(text.error()));
  auto key = openssh::parse_public(trim_ascii(*text));
  if (!key) return std::unexpected(SshError::key(key.error()));
  return openssh::public_line(*key);
}

std::expected<KeyInfo, SshError> generate_ed25519(const fs::path& folder, std::string_view name,
                                                  std::optional<Secret> passphrase, std::string_view comment_in) {
  if (!valid_name(name)) return std::unexpected(SshError::key(std::string(BAD_NAME_NEW)));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(SshError::key(os_error_text(ec.value())));
  ::chmod(folder.c_str(), 0700);
  const std::string n(name);
  const fs::path priv = folder / n, pub = folder / (n + ".pub");
  if (fs::exists(fs::symlink_status(priv, ec)) || fs::exists(fs::symlink_status(pub, ec)))
    return std::unexpected(SshError::key(n + " already exists in " + folder.string() + "; choose another name"));

  openssh::Ed25519Pair pair = openssh::generate_ed25519();
  std::string comment(comment_in);
  std::ranges::replace(comment, '\r', ' ');
  std::ranges::replace(comment, '\n', ' ');
  comment = std::string(unicode::trim(comment));
  const std::string line = openssh::public_line(openssh::ed25519_public(pair.public_key, comment));
  auto encoded = openssh::encode_private_ed25519(pair, comment, passphrase);
  if (passphrase) passphrase->clear();
  if (!encoded) return std::unexpected(SshError::key(encoded.error()));

  int fd = ::open(priv.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(SshError::key(os_error_text(errno)));
  auto wrote = write_all(fd, encoded->reveal_text());
  if (::close(fd) != 0 && wrote) wrote = std::unexpected(os_error_text(errno));
  if (!wrote) return std::unexpected(SshError::key(wrote.error()));

  fd = ::open(pub.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(SshError::key(os_error_text(errno)));
  wrote = write_all(fd, line + '\n');
  if (::close(fd) != 0 && wrote) wrote = std::unexpected(os_error_text(errno));
  if (!wrote) return std::unexpected(SshError::key(wrote.error()));

  auto info = describe(folder, n);
  if (!info) return std::unexpected(SshError::key("the new key could not be read back"));
  return *info;
}

bool same_key(std::string_view line, const openssh::PublicKey& key) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  for (std::size_t k = 0; k + 1 < words.size(); ++k) {
    std::string pair = std::string(words[k]) + " " + std::string(words[k + 1]);
    if (auto parsed = openssh::parse_public(pair); parsed && parsed->same_key(key)) return true;
  }
  return false;
}

}  // namespace zd::ssh::keymgr
