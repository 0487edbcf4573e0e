// Trusted host keys: one vault record of kind "hostkey" per host name and port, found by a blind id
// of the lower-cased host and the port. A key is trusted when its fingerprint equals the stored one
// byte for byte; anything else is asked of the user, naming the fingerprint it would replace.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/commands.h"
#include "ssh/model.h"

namespace zd::commands {

constexpr std::string_view HOSTKEY_KIND = "hostkey";

// The natural name behind a trusted key's blind id: "server.example:22".
std::string hostkey_name(std::string_view host, std::uint16_t port);

// What the stored record (its data, if any) says about an offered fingerprint.
struct HostKeyVerdict {
  bool trusted = false;
  std::optional<std::string> changed_from;  // set when another key is trusted for the host
};
HostKeyVerdict judge_hostkey(const std::optional<Json>& stored, std::string_view fingerprint);

// The stored data of an accepted key; the host keeps its letter case.
Json hostkey_data(std::string_view host, std::uint16_t port, std::string_view algorithm, std::string_view fingerprint);

// One entry of hostkeys_list: "id", "host", "port", "algorithm", "fingerprint" (null where the data
// lacks them), and the list's order: lower-cased host byte-wise, then port.
Json hostkey_entry(std::string_view id, const Json& data);
void sort_hostkey_entries(std::vector<Json>& entries);

// Answers the SSH layer's question about a server's key: a trusted fingerprint passes at once,
// anything else is asked of the user; an accepted key is stored (when a vault is at hand) and wakes
// the sync task. A locked vault cannot say which key is trusted: the key is refused without asking
// and `locked` (when given) is raised, so that the open fails with the vault's sentence rather than
// showing a changed key as a first-seen host.
rt::Task<bool> ask_hostkey(shell::App& app, std::shared_ptr<AppState> st, ssh::HostKeyFacts facts,
                           std::shared_ptr<std::atomic<bool>> locked = nullptr);
// The host-key callback handed to every SSH connection of a saved connection.
ssh::HostKeyCheck hostkey_check(shell::App& app, std::shared_ptr<AppState> st,
                                std::shared_ptr<std::atomic<bool>> locked = nullptr);
// The vault's sentence for a locked vault.
std::string locked_text();

Result hostkeys_list(Ctx& ctx, const Args& a);
Result hostkey_forget(Ctx& ctx, const Args& a);

}  // namespace zd::commands
