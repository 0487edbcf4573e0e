// The commands of a viewer window's local services: clipboard text, files both ways, showing a
// received file, and the system keys.
#pragma once
#include "app/core/commands.h"

namespace zd::commands {
rt::Task<Result> remote_clipboard_read(Ctx ctx, Args a);
Result remote_clipboard_write(Ctx& ctx, const Args& a);
rt::Task<Result> remote_clipboard_image(Ctx ctx, Args a);
rt::Task<Result> remote_clipboard_write_image(Ctx ctx, Args a);
rt::Task<Result> remote_pick_files(Ctx ctx, Args a);
Result remote_file_read(Ctx& ctx, const Args& a);
Result remote_file_begin(Ctx& ctx, const Args& a);
Result remote_file_chunk(Ctx& ctx, const Args& a);
Result remote_file_done(Ctx& ctx, const Args& a);
Result remote_file_cancel(Ctx& ctx, const Args& a);
rt::Task<Result> remote_file_reveal(Ctx ctx, Args a);
Result remote_viewer_keys(Ctx& ctx, const Args& a);
}  // namespace zd::commands
