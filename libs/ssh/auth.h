// Authentication of one hop by its AuthMethod, with the keyboard-interactive exchange that
// password, key and agent logins fall back to. Actor thread only.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/error.h"
#include "ssh/model.h"
#include "ssh/session.h"

namespace zd::ssh {

// True when the question asks for the stored password: it names a password or passphrase and
// nothing that sounds like a one-time code. Plain substring tests on the lower-cased text.
bool is_password_prompt(std::string_view text);

// A private key file OpenSSH would try for a host that names none.
struct DefaultKey {
  std::string path;
  std::string shown;   // "~/.ssh/id_ecdsa"
  bool usable = true;  // false: it needs a passphrase (nobody can be asked) or is no private key
};
// Those that exist in `home`/.ssh, in OpenSSH's order. An agent login tries them after the agent.
std::vector<DefaultKey> default_keys(const std::string& home);
// HOME, else the account's home folder from the password database.
std::string home_folder();

namespace detail {

rt::Task<std::expected<void, SshError>> authenticate(Actor& a, Session& s, const ConnectParams& hop,
                                                     const OtpPrompter& prompter);

// Answers the server's question rounds from the stored password and, on `otp` hops, the user.
rt::Task<std::expected<void, SshError>> kbd_interactive(Actor& a, Session& s, const ConnectParams& hop,
                                                        const Secret* password, const OtpPrompter& prompter);

}  // namespace detail
}  // namespace zd::ssh
