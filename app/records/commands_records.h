// Commands over the saved items of the interface: connections, groups, layouts, macros and
// preferences. Each change to a synchronised record wakes the sync task.
#pragma once
#include "app/core/commands.h"

namespace zd::commands {

Result session_save(Ctx& ctx, const Args& a);
Result session_list(Ctx& ctx, const Args& a);
Result session_delete(Ctx& ctx, const Args& a);
Result session_set_favorite(Ctx& ctx, const Args& a);

Result group_save(Ctx& ctx, const Args& a);
Result group_list(Ctx& ctx, const Args& a);
Result group_ensure(Ctx& ctx, const Args& a);
Result group_delete(Ctx& ctx, const Args& a);

Result layout_save(Ctx& ctx, const Args& a);
Result layout_list(Ctx& ctx, const Args& a);
Result layout_delete(Ctx& ctx, const Args& a);
Result layout_last_set(Ctx& ctx, const Args& a);
Result layout_last_get(Ctx& ctx, const Args& a);

Result macro_save(Ctx& ctx, const Args& a);
Result macro_list(Ctx& ctx, const Args& a);
Result macro_delete(Ctx& ctx, const Args& a);

// Deletes the record `id` when it is of `kind` (an id the vault does not hold is no error) and wakes
// the sync task whatever the outcome; a record of another kind is left alone and refused with
// `other_kind`.
Result delete_of_kind(AppState& st, const std::string& id, std::string_view kind, std::string_view other_kind);
// Whether the vault holds a record `id` of `kind` (false: none at all); a record of another kind
// is refused with `other_kind`, so that no command overwrites or reads it as its own.
std::expected<bool, std::string> holds_kind(const vault::Vault& v, const std::string& id, std::string_view kind,
                                            std::string_view other_kind);

// What the by-id commands answer for a record of another kind.
inline constexpr std::string_view NOT_A_SESSION = "not a saved connection";
inline constexpr std::string_view NOT_A_LAYOUT = "not a saved layout";
inline constexpr std::string_view NOT_A_MACRO = "not a macro";

Result settings_put(Ctx& ctx, const Args& a);
Result settings_get(Ctx& ctx, const Args& a);

}  // namespace zd::commands
