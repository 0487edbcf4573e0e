// The file panel of a tab: its file handle, the browsing commands, and the upload and download
// commands that put jobs into the transfer queue. The same commands serve SSH and FTP tabs.
#pragma once
#include <expected>
#include <string>

#include "app/core/commands.h"
#include "app/core/files.h"

namespace zd::commands {

// The tab's file handle: its cached SFTP session, its FTP client, or a new SFTP session opened on
// its SSH connection and cached for it; or the sentence why there is none.
rt::Task<std::expected<Files, std::string>> tab_files(AppState& st, std::uint32_t id);

// A remote path the page sends, in the form listings give names in (unicode::escape_raw), as the
// server's bytes.
std::string remote_path(const Args& a, std::string_view key);

rt::Task<Result> sftp_list(Ctx ctx, Args a);
rt::Task<Result> sftp_mkdir(Ctx ctx, Args a);
rt::Task<Result> sftp_rename(Ctx ctx, Args a);
rt::Task<Result> sftp_chmod(Ctx ctx, Args a);
rt::Task<Result> sftp_remove(Ctx ctx, Args a);

rt::Task<Result> sftp_upload(Ctx ctx, Args a);
rt::Task<Result> sftp_download(Ctx ctx, Args a);

inline constexpr std::string_view NO_FILE_CONNECTION = "this tab has no SSH or FTP connection";
// The server said it has no SFTP, as against an SFTP that could not start (a login file that
// prints, a failed shell, one session per connection): the second host does have SFTP.
inline constexpr std::string_view NO_SFTP = "SFTP is not available on this host: ";
inline constexpr std::string_view SFTP_NOT_STARTED = "SFTP could not start on this host: ";
// A tab whose SSH connection has ended keeps its place until it is closed or reconnected.
inline constexpr std::string_view TAB_DROPPED =
    "The connection of this tab has dropped. Press Reconnect on the tab (or open the connection again), then try "
    "again.";

// The name of a download: the last "/"-separated segment once trailing "/" are gone (bytes that are
// not UTF-8 as U+FFFD), or "download" when that is no safe entry name.
std::string download_name(std::string_view remote);
// The name of an upload: the local path's last component, its bytes as they are; empty when it has
// none.
std::string upload_name(const std::filesystem::path& local);

}  // namespace zd::commands
