// The commands with which the interface works on the hosted session: what runs, chat, sending
// files, choosing files, the end, and the session bar's size.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "app/core/commands.h"

namespace zd::remote {

// A chosen file as the interface sees it, or none when it is not a readable regular file.
std::optional<OJson> picked(const std::string& path);

commands::Result remote_session_info(commands::Ctx& ctx, const commands::Args& args);
rt::Task<commands::Result> remote_session_chat(commands::Ctx ctx, commands::Args args);
rt::Task<commands::Result> remote_session_send_files(commands::Ctx ctx, commands::Args args);
rt::Task<commands::Result> remote_pick_files(commands::Ctx ctx, commands::Args args);
commands::Result remote_session_end(commands::Ctx& ctx, const commands::Args& args);
commands::Result remote_session_bar_size(commands::Ctx& ctx, const commands::Args& args);

}  // namespace zd::remote
