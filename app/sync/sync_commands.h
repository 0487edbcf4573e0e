// The sync commands of the interface: first-device setup, a sync run now, the status, leaving sync
// and the offered device name.
#pragma once
#include "app/core/commands.h"

namespace zd::commands {

rt::Task<Result> sync_setup_first(Ctx ctx, Args a);
rt::Task<Result> sync_now(Ctx ctx, Args a);
Result sync_status(Ctx& ctx, const Args& a);
Result sync_disconnect(Ctx& ctx, const Args& a);
Result sync_default_name(Ctx& ctx, const Args& a);

}  // namespace zd::commands
