// The saved-tunnel commands: save, list (with each running tunnel's live status), start (connect
// the saved connection, open the forward, hand both to a supervisor), stop and delete.
#pragma once
#include "app/core/commands.h"

namespace zd::commands {

rt::Task<Result> tunnel_save(Ctx ctx, Args a);
rt::Task<Result> tunnel_list(Ctx ctx, Args a);
rt::Task<Result> tunnel_start(Ctx ctx, Args a);
rt::Task<Result> tunnel_stop(Ctx ctx, Args a);
rt::Task<Result> tunnel_delete(Ctx ctx, Args a);

}  // namespace zd::commands

namespace zd::tunnels {
// Takes the tunnel out of the running map and stops it: a running one is waited for until its
// supervisor has closed the forward and disconnected; one still starting is told to give up.
rt::Task<void> stop_tunnel_task(AppState& st, std::string id);
}  // namespace zd::tunnels
