// The commands of terminal tabs: opening each kind, input, resize, attach, logging and close.
#pragma once
#include "app/core/commands.h"

namespace zd::commands {

Result term_open_local(Ctx& ctx, const Args& a);
Result term_open_mosh(Ctx& ctx, const Args& a);
rt::Task<Result> term_open_telnet(Ctx ctx, Args a);
rt::Task<Result> term_open_serial(Ctx ctx, Args a);
Result serial_ports(Ctx& ctx, const Args& a);

rt::Task<Result> term_write(Ctx ctx, Args a);
rt::Task<Result> term_resize(Ctx ctx, Args a);
Result term_attach(Ctx& ctx, const Args& a);
Result term_log_start(Ctx& ctx, const Args& a);
Result term_log_stop(Ctx& ctx, const Args& a);
rt::Task<Result> term_close(Ctx ctx, Args a);

}  // namespace zd::commands
