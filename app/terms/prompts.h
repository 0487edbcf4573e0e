// Questions that only the user can answer while a connection is made: a host key to trust, and the
// codes of a keyboard-interactive round. Each becomes an event with a fresh request id; the answer
// comes back by command under the same id, or the question expires.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/commands.h"
#include "ssh/model.h"

namespace zd::commands {

// An unanswered host key counts as refused, an unanswered code round as cancelled.
constexpr auto PROMPT_EXPIRY = std::chrono::seconds{120};

// How long a prompt waits for its answer. Tests shorten it instead of waiting two minutes.
std::chrono::steady_clock::duration prompt_expiry();
void set_prompt_expiry(std::chrono::steady_clock::duration expiry);

struct HostKeyQuestion {
  std::string host;
  std::uint16_t port = 0;
  std::string algorithm;
  std::string fingerprint;
  std::optional<std::string> changed_from;  // the trusted fingerprint this key replaces
};

// Emits "hostkey-prompt" and waits for hostkey_decide; false when refused, expired or abandoned.
rt::Task<bool> prompt_hostkey(shell::App& app, std::shared_ptr<AppState> st, HostKeyQuestion q);

// Emits "otp-prompt" with the round's fields (`round` is the written AuthPrompt object) and waits
// for otp_answer; none when cancelled, expired or abandoned.
rt::Task<std::optional<std::vector<std::string>>> prompt_codes(shell::App& app, std::shared_ptr<AppState> st,
                                                               OJson round);

// Answers one keyboard-interactive round of the SSH layer through prompt_codes; the user's answers
// travel on as secrets, the plain copies are wiped.
rt::Task<std::optional<std::vector<Secret>>> ask_otp(shell::App& app, std::shared_ptr<AppState> st,
                                                     ssh::AuthPrompt prompt);
// The code prompter handed to SSH connections that may ask the user.
ssh::OtpPrompter otp_prompter(shell::App& app, std::shared_ptr<AppState> st);

Result hostkey_decide(Ctx& ctx, const Args& a);
Result otp_answer(Ctx& ctx, const Args& a);

}  // namespace zd::commands
