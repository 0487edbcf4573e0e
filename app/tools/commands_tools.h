// Commands of the tools: host import and the network tools.
#pragma once
#include "app/core/commands.h"

namespace zd::commands {

rt::Task<Result> import_preview(Ctx ctx, Args a);
Result import_commit(Ctx& ctx, const Args& a);

rt::Task<Result> net_ping(Ctx ctx, Args a);
rt::Task<Result> net_traceroute(Ctx ctx, Args a);
rt::Task<Result> net_scan(Ctx ctx, Args a);
rt::Task<Result> net_wol(Ctx ctx, Args a);

}  // namespace zd::commands
