// Quick unlock: the vault key kept in the desktop keyring, released after the computer's owner
// proved who they are, with a marker file beside the vault saying that it is on.
#pragma once
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "app/core/commands.h"
#include "base/secret.h"
#include "platform/owner_auth.h"

namespace zd::quickunlock {

inline constexpr std::string_view SERVICE = "io.zavikworks.zavikterm.vault-key";
inline constexpr std::string_view LABEL = "Zavik Deck vault key";

// The keyring account of a vault: its path as text.
std::string account(const std::filesystem::path& vault_path);
std::filesystem::path marker_path(const std::filesystem::path& vault_path);

// The keyring has no item that asks for the owner by itself, so the key always goes into the
// plain item: false ("basic"), or the keyring's refusal.
std::expected<bool, std::string> store_key(const std::string& account, ByteView key);
std::expected<void, std::string> write_marker(const std::filesystem::path& vault_path, bool protected_item);
// Deletes the item and the marker; never fails.
void turn_off(const std::filesystem::path& vault_path);

// Who answers the owner question; the polkit check unless replaced (tests).
void set_owner_auth(std::shared_ptr<platform::OwnerAuth> auth);
std::shared_ptr<platform::OwnerAuth> owner_auth();

// The vault key changed: the keyring gets the new one, or quick unlock goes off.
void refresh(AppState& st);

}  // namespace zd::quickunlock

namespace zd::commands {
rt::Task<Result> quick_unlock_enable(Ctx ctx, Args a);
rt::Task<Result> vault_unlock_quick(Ctx ctx, Args a);
rt::Task<Result> quick_unlock_disable(Ctx ctx, Args a);
rt::Task<Result> quick_unlock_status(Ctx ctx, Args a);
}  // namespace zd::commands
