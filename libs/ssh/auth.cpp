#include "ssh/auth.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/fsutil.h"
#include "base/unicode.h"
#include "ssh/agent.h"
#include "ssh/openssh_key.h"

namespace zd::ssh {

bool is_password_prompt(std::string_view text) {
  static constexpr std::array PASSWORD_WORDS{"password", "passphrase"};
  static constexpr std::array CODE_WORDS{"verification", "code",          "token", "otp", "one-time",
                                         "one time",     "authenticator", "duo",   "2fa", "pin"};
  std::string t = unicode::to_lower(text);
  auto has = [&t](const char* w) { return t.find(w) != std::string::npos; };
  return std::ranges::any_of(PASSWORD_WORDS, has) && std::ranges::none_of(CODE_WORDS, has);
}

namespace detail {
namespace {

using Result = std::expected<void, SshError>;

// Replies examined in one keyboard-interactive exchange: the answer to the start and to five rounds.
constexpr int KBD_MAX_REPLIES = 6;
// Larger private key files are not keys.
constexpr std::size_t KEY_FILE_MAX_BYTES = 1 << 20;

Result fail(SshError e) { return std::unexpected(std::move(e)); }

// A NUL-terminated copy for the C interfaces, wiped on release.
Secret c_text(const Secret& s) {
  Secret z = s.clone();
  const std::uint8_t nul = 0;
  z.append(ByteView(&nul, 1));
  return z;
}
const char* c_str(const Secret& z) { return reinterpret_cast<const char*>(z.reveal().data()); }

bool can_continue_with_kbd(Session& s) {
  return (ssh_userauth_list(s.get(), nullptr) & SSH_AUTH_METHOD_INTERACTIVE) != 0;
}

std::expected<Secret, std::string> read_key_file(const std::string& path) {
  // Never waits: a FIFO or a device at the key path would hold the connection's thread.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(path + ": " + os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(path + ": " + os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(path + ": " + os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(path + ": not a private key file");
  Secret text;
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      buf.fill(0);
      return std::unexpected(path + ": " + os_error_text(err));
    }
    if (n == 0) break;
    text.append(ByteView(buf.data(), static_cast<std::size_t>(n)));
    if (text.size() > KEY_FILE_MAX_BYTES) return std::unexpected(path + ": not a private key file");
  }
  buf.fill(0);
  const std::uint8_t nul = 0;
  text.append(ByteView(&nul, 1));
  return text;
}

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

rt::Task<Result> by_password(Actor& a, Session& s, const ConnectParams& hop, const Secret& password,
                             const OtpPrompter& prompter) {
  Secret pw = c_text(password);
  ssh_session S = s.get();
  std::function<int()> step = [S, &pw] { return ssh_userauth_password(S, nullptr, c_str(pw)); };
  int rc = co_await drive(a, std::move(step), SSH_AUTH_AGAIN);
  if (rc == SSH_AUTH_SUCCESS) {
    Result r_{};
    co_return r_;
  }
  if (rc == SSH_AUTH_ERROR) {
    Result r_ = fail(SshError::auth(s.error_text()));
    co_return r_;
  }
  if (can_continue_with_kbd(s)) {
    auto r = co_await kbd_interactive(a, s, hop, &password, prompter);
    co_return r;
  }
  {
    Result r_ = fail(SshError::auth("password rejected"));
    co_return r_;
  }
}

// Offers one decoded key. `refused` tells a refusal (the caller may try another key) from an answer.
rt::Task<Result> offer_key(Actor& a, Session& s, const ConnectParams& hop, ssh_key kp, const OtpPrompter& prompter,
                           bool& refused) {
  refused = false;
  ssh_session S = s.get();
  std::function<int()> step = [S, kp] { return ssh_userauth_publickey(S, nullptr, kp); };
  int rc = co_await drive(a, std::move(step), SSH_AUTH_AGAIN);
  if (rc == SSH_AUTH_SUCCESS) {
    Result r_{};
    co_return r_;
  }
  if (rc == SSH_AUTH_ERROR) {
    Result r_ = fail(SshError::auth(s.error_text()));
    co_return r_;
  }
  if (hop.otp && can_continue_with_kbd(s)) {
    auto r = co_await kbd_interactive(a, s, hop, nullptr, prompter);
    co_return r;
  }
  refused = true;
  Result r_ = fail(SshError::auth("key rejected"));
  co_return r_;
}

KeyPtr decode_key(const Secret& text, const std::optional<Secret>& passphrase) {
  std::optional<Secret> pass;
  if (passphrase) pass.emplace(c_text(*passphrase));
  ssh_key raw = nullptr;
  // With no passphrase libssh would ask its own callback, which is left unset: an encrypted key fails.
  int irc = ssh_pki_import_privkey_base64(c_str(text), pass ? c_str(*pass) : nullptr, nullptr, nullptr, &raw);
  KeyPtr key(raw);
  if (irc != SSH_OK) key.reset();
  return key;
}

rt::Task<Result> by_key_file(Actor& a, Session& s, const ConnectParams& hop, const AuthMethod::KeyFile& k,
                             const OtpPrompter& prompter) {
  auto text = read_key_file(k.path);
  if (!text) {
    Result r_ = fail(SshError::key(text.error()));
    co_return r_;
  }
  KeyPtr key = decode_key(*text, k.passphrase);
  if (!key) {
    Result r_ =
        fail(SshError::key(k.path + ": the key cannot be decoded (wrong passphrase or unsupported format)"));
    co_return r_;
  }
  bool refused = false;
  auto r = co_await offer_key(a, s, hop, key.get(), prompter, refused);
  co_return r;
}

// Waits in the loop for the descriptor, until `deadline`; false on time-out.
rt::Task<bool> wait_fd(Actor& a, FdWatch& w, short events, Actor::Clock::time_point deadline) {
  w.revents = 0;
  w.watch(events);
  std::function<bool()> ready = [&w] { return w.revents != 0; };
  bool ok = co_await a.until(std::move(ready), deadline);
  w.watch(0);
  co_return ok;
}

struct AgentList {
  std::optional<agent::Client> client;
  std::vector<agent::Identity> ids;
};

// Asks the agent for its identities while the loop goes on serving the other hops: an agent that
// never answers holds only this connect, which its caller may abandon at any time.
rt::Task<std::expected<AgentList, std::string>> agent_identities(Actor& a) {
  using R = std::expected<AgentList, std::string>;
  auto sock = agent::Client::open_env_nonblocking();
  if (!sock) {
    R r_ = std::unexpected(sock.error());
    co_return r_;
  }
  const auto deadline = Actor::Clock::now() + agent::AGENT_REPLY_TIMEOUT;
  const std::string silent = "the agent did not answer";
  Bytes in;
  std::uint32_t want = 0;
  {
    FdWatch w(a, sock->get(), 0);
    Bytes req = agent::identities_request();
    for (std::size_t off = 0; off < req.size();) {
      ssize_t n = ::send(sock->get(), req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        if (!co_await wait_fd(a, w, POLLOUT, deadline)) {
          R r_ = std::unexpected(silent);
          co_return r_;
        }
      } else if (!(n < 0 && errno == EINTR)) {
        R r_ = std::unexpected("cannot write to the agent: " + os_error_text(errno));
        co_return r_;
      }
    }
    std::array<std::uint8_t, 4096> buf;
    while (in.size() < 4 || in.size() < 4 + std::size_t(want)) {
      ssize_t n = ::recv(sock->get(), buf.data(), buf.size(), 0);
      if (n > 0) {
        in.insert(in.end(), buf.begin(), buf.begin() + n);
      } else if (n == 0) {
        R r_ = std::unexpected(std::string("the agent closed the connection"));
        co_return r_;
      } else if (errno == EAGAIN) {
        if (!co_await wait_fd(a, w, POLLIN, deadline)) {
          R r_ = std::unexpected(silent);
          co_return r_;
        }
      } else if (errno != EINTR) {
        R r_ = std::unexpected(os_error_text(errno));
        co_return r_;
      }
      if (in.size() >= 4 && want == 0) {
        want = std::uint32_t(in[0]) << 24 | std::uint32_t(in[1]) << 16 | std::uint32_t(in[2]) << 8 | in[3];
        if (want == 0 || want > agent::MAX_MESSAGE_BYTES) {
          R r_ = std::unexpected(std::string("the agent sent a malformed message"));
          co_return r_;
        }
      }
    }
  }
  auto ids = agent::parse_identities(ByteView(in).subspan(4, want));
  if (!ids) {
    R r_ = std::unexpected(ids.error());
    co_return r_;
  }
  R r = AgentList{agent::Client::adopt(std::move(*sock)), std::move(*ids)};
  co_return r;
}

// Drops the stop hook before what it touches goes.
struct InterruptGuard {
  std::shared_ptr<Actor::Interrupt> i;
  ~InterruptGuard() { i->cancel(); }
};

// `go_on` is set when the agent gave no login and the server still listens: other keys may be tried.
rt::Task<Result> by_agent(Actor& a, Session& s, const ConnectParams& hop, const OtpPrompter& prompter,
                          bool& go_on) {
  go_on = true;
  auto listed = co_await agent_identities(a);
  if (!listed) {
    Result r_ = fail(SshError::agent(listed.error()));
    co_return r_;
  }
  const std::vector<agent::Identity>& ids = listed->ids;
  if (ids.empty()) {
    Result r_ = fail(SshError::agent("agent has no identities (ssh-add -l)"));
    co_return r_;
  }
  std::vector<agent::Identity> plain;
  std::ranges::copy_if(ids, std::back_inserter(plain), [](const auto& id) { return !id.is_certificate(); });
  agent::FilteredAgent filtered(std::move(*listed->client));
  // libssh waits for the agent's signatures inside its own calls; stopping the connection ends
  // that wait instead of waiting for it.
  InterruptGuard interrupt{a.on_stop([&filtered] { filtered.interrupt(); })};
  int peer = filtered.take_peer_end();
  if (peer < 0 || ssh_set_agent_socket(s.get(), peer) != SSH_OK) {
    if (peer >= 0) ::close(peer);
    go_on = false;
    Result r_ = fail(SshError::agent("cannot hand the agent to the SSH library"));
    co_return r_;
  }
  // libssh tries the listed identities in order, and leaks the previous list each time it reads a
  // new one, so a hop lists them all in one go. Only an otp hop, which turns to keyboard-interactive
  // after a refused key, takes them one at a time.
  std::vector<std::vector<agent::Identity>> offers;
  if (hop.otp) {
    for (auto& id : plain) offers.push_back({std::move(id)});
  } else if (!plain.empty()) {
    offers.push_back(std::move(plain));
  }
  ssh_session S = s.get();
  for (auto& offer : offers) {
    filtered.offer(std::move(offer));
    std::function<int()> step = [S] { return ssh_userauth_agent(S, nullptr); };
    int rc = co_await drive(a, std::move(step), SSH_AUTH_AGAIN);
    if (rc == SSH_AUTH_SUCCESS) {
      Result r_{};
      co_return r_;
    }
    if (rc == SSH_AUTH_ERROR) {
      go_on = false;
      Result r_ = fail(SshError::auth(filtered.last_error().value_or(s.error_text())));
      co_return r_;
    }
    if (hop.otp && can_continue_with_kbd(s)) {
      go_on = false;
      auto r = co_await kbd_interactive(a, s, hop, nullptr, prompter);
      co_return r;
    }
  }
  Result r_ = fail(SshError::auth("no agent key was accepted"));
  co_return r_;
}

// As OpenSSH logs in to a host that names no key: the agent's keys, then the default key files
// that exist and open without a passphrase.
rt::Task<Result> by_agent_then_default_keys(Actor& a, Session& s, const ConnectParams& hop,
                                            const OtpPrompter& prompter) {
  bool go_on = false;
  auto agent_result = co_await by_agent(a, s, hop, prompter, go_on);
  if (agent_result || !go_on) co_return agent_result;
  std::vector<std::string> tried;
  for (const DefaultKey& k : default_keys(home_folder())) {
    if (!k.usable) continue;
    auto text = read_key_file(k.path);
    if (!text) continue;
    KeyPtr key = decode_key(*text, std::nullopt);
    if (!key) continue;
    bool refused = false;
    auto r = co_await offer_key(a, s, hop, key.get(), prompter, refused);
    if (!refused) co_return r;
    tried.push_back(k.shown);
  }
  if (tried.empty()) co_return agent_result;
  std::string files;
  for (const auto& t : tried) files += (files.empty() ? "" : ", ") + t;
  const SshError& e = agent_result.error();
  std::string agent_part = e.kind() == SshError::Kind::Agent ? "ssh-agent unavailable: " + e.detail() : e.detail();
  Result r_ = fail(SshError::auth(agent_part + "; " + files + (tried.size() == 1 ? " was" : " were") +
                                  " not accepted"));
  co_return r_;
}

}  // namespace
}  // namespace detail

std::string home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

std::vector<DefaultKey> default_keys(const std::string& home) {
  // OpenSSH's own list and order; security-key and XMSS keys need what libssh lacks, and OpenSSH
  // no longer offers DSA keys by default.
  static constexpr std::array NAMES{"id_rsa", "id_ecdsa", "id_ed25519"};
  std::vector<DefaultKey> out;
  if (home.empty()) return out;
  for (const char* name : NAMES) {
    std::string path = home + (home.ends_with('/') ? "" : "/") + ".ssh/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    DefaultKey k{path, std::string("~/.ssh/") + name, false};
    // Judged from the armour alone: the preview asks this off the connection threads, where
    // decoding would leave the crypto library's per-thread state behind.
    if (auto text = detail::read_key_file(path)) {
      std::string_view armour = text->reveal_text();
      if (auto h = openssh::read_private(armour))
        k.usable = h->cipher == "none";
      else
        k.usable = armour.find("PRIVATE KEY-----") != std::string_view::npos &&
                   armour.find("ENCRYPTED") == std::string_view::npos;
    }
    out.push_back(std::move(k));
  }
  return out;
}

namespace detail {


rt::Task<Result> authenticate(Actor& a, Session& s, const ConnectParams& hop, const OtpPrompter& prompter) {
  if (auto* p = hop.auth.as_password()) {
    auto r = co_await by_password(a, s, hop, p->password, prompter);
    co_return r;
  }
  if (auto* k = hop.auth.as_key_file()) {
    auto r = co_await by_key_file(a, s, hop, *k, prompter);
    co_return r;
  }
  auto r = co_await by_agent_then_default_keys(a, s, hop, prompter);
  co_return r;
}

rt::Task<Result> kbd_interactive(Actor& a, Session& s, const ConnectParams& hop, const Secret* password,
                                 const OtpPrompter& prompter) {
  if (password && password->empty()) password = nullptr;
  ssh_session S = s.get();
  std::function<int()> start = [S] { return ssh_userauth_kbdint(S, nullptr, ""); };
  int rc = co_await drive(a, std::move(start), SSH_AUTH_AGAIN);
  for (int replies = 0;; ++replies) {
    if (replies == KBD_MAX_REPLIES) {
      Result r_ = fail(SshError::auth("keyboard-interactive did not complete"));
      co_return r_;
    }
    if (rc == SSH_AUTH_SUCCESS) {
      Result r_{};
      co_return r_;
    }
    if (rc == SSH_AUTH_ERROR) {
      Result r_ = fail(SshError::auth(s.error_text()));
      co_return r_;
    }
    if (rc != SSH_AUTH_INFO) {
      Result r_ = fail(SshError::auth(hop.otp ? "the password or verification code was rejected"
                                              : "keyboard-interactive rejected"));
      co_return r_;
    }

    int n = std::max(0, ssh_userauth_kbdint_getnprompts(S));
    std::vector<std::optional<Secret>> answers(static_cast<std::size_t>(n));
    const char* name = ssh_userauth_kbdint_getname(S);
    const char* instructions = ssh_userauth_kbdint_getinstruction(S);
    AuthPrompt prompt{hop.host, hop.port, hop.user, name ? name : "", instructions ? instructions : "", {}};
    std::vector<std::size_t> open;
    for (int i = 0; i < n; ++i) {
      char echo = 0;
      const char* q = ssh_userauth_kbdint_getprompt(S, static_cast<unsigned>(i), &echo);
      std::string text = q ? q : "";
      auto& answer = answers[static_cast<std::size_t>(i)];
      if (!hop.otp) {
        answer.emplace(password ? password->clone() : Secret());
      } else if (password && is_password_prompt(text)) {
        answer.emplace(password->clone());
      } else {
        open.push_back(static_cast<std::size_t>(i));
        prompt.prompts.push_back(PromptItem{std::move(text), echo != 0});
      }
    }
    if (!open.empty()) {
      if (!prompter) {
        Result r_ = fail(SshError::auth(
            "this host asks for a verification code, but no prompt is available (automatic reconnects cannot "
            "enter one: restart the tunnel)"));
        co_return r_;
      }
      auto ask = prompter(std::move(prompt));
      std::optional<std::vector<Secret>> none;
      auto given = co_await a.on_runtime(std::move(ask), std::move(none));
      if (!given || given->size() != open.size()) {
        Result r_ = fail(SshError::auth("verification cancelled"));
        co_return r_;
      }
      for (std::size_t k = 0; k < open.size(); ++k) answers[open[k]].emplace(std::move((*given)[k]));
    }
    for (int i = 0; i < n; ++i) {
      auto& answer = answers[static_cast<std::size_t>(i)];
      Secret z = answer ? c_text(*answer) : c_text(Secret());
      ssh_userauth_kbdint_setanswer(S, static_cast<unsigned>(i), c_str(z));
    }
    std::function<int()> next = [S] { return ssh_userauth_kbdint(S, nullptr, nullptr); };
    rc = co_await drive(a, std::move(next), SSH_AUTH_AGAIN);
  }
}

}  // namespace detail
}  // namespace zd::ssh
