// The commands of the remote-access settings: enrolment of an authenticator app, turning unattended
// access on and off, its password, its status with the access log, and approval through Telegram.
#pragma once
#include "app/core/commands.h"

namespace zd::commands {

Result remote_unattended_begin(Ctx& ctx, const Args& a);
rt::Task<Result> remote_unattended_enable(Ctx ctx, Args a);
rt::Task<Result> remote_unattended_password(Ctx ctx, Args a);
rt::Task<Result> remote_unattended_disable(Ctx ctx, Args a);
Result remote_unattended_status(Ctx& ctx, const Args& a);
rt::Task<Result> remote_telegram_status(Ctx ctx, Args a);
rt::Task<Result> remote_telegram_link(Ctx ctx, Args a);
rt::Task<Result> remote_telegram_set(Ctx ctx, Args a);
rt::Task<Result> remote_telegram_unlink(Ctx ctx, Args a);

}  // namespace zd::commands
