// FTP tabs: no terminal, only the file connection that the browser and the transfer queue use.
#pragma once
#include "app/core/commands.h"

namespace zd::commands {

rt::Task<Result> ftp_open(Ctx ctx, Args a);

}  // namespace zd::commands
