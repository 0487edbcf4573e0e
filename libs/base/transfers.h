// What SFTP and FTP transfers share, so that a job reads the same and cleans up the same whichever
// protocol served it: where partial files lie, how they are made, and how a name already taken is
// said.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/write_log.h"

namespace zd {

// Bytes one name may have on the file systems in common use, here and on servers.
constexpr std::size_t NAME_MAX_BYTES = 255;

// `before` + `name` + `after`; where that would be longer than a name may be, the name is cut at
// its end (never inside a character) so that the whole is no longer than `name` itself: any name a
// file system takes, it takes a partial name of as well.
std::string fitted_name(std::string_view before, std::string_view name, std::string_view after);

// `name` cut at its end (never inside a character) to the bytes a name may have.
std::string name_within_limit(std::string_view name);

// Twelve hex digits of chance: a partial name no one can plant beforehand.
std::string partial_tag();

// Where a download in progress is written: the target with ".part" appended, or with the tag and
// ".part" where that name was taken.
std::filesystem::path part_path(const std::filesystem::path& target, std::string_view tag = {});

// Makes `folder`, which lies below `root`, with the folders between, reaching each through the one
// above it and never through a link: a name there that is a link or no folder fails (ELOOP or
// ENOTDIR), so that a folder tree downloaded into `root` lands in it and nowhere else. `root` is
// made as given. Fails with the sentence to show.
std::expected<void, std::string> make_folder_below(const std::filesystem::path& root,
                                                   const std::filesystem::path& folder);

// Where an upload in progress is written: a hidden name beside the target, holding the tag, renamed
// over the target only once the whole content is there, so a failed upload never leaves the target
// half written.
std::string upload_part_path(std::string_view remote, std::string_view tag);
// Where a finished upload moves the file it replaces while it takes its place, on a server that
// cannot replace a file in one step: hidden beside it, holding the tag.
std::string upload_aside_path(std::string_view remote, std::string_view tag);

// A download's partial file, open for writing (and, when continued, reading): where it is and what
// it holds already.
struct LocalPart {
  int fd = -1;
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::optional<FileId> file;  // none only where the system would not say
};

// Which file `fd` is open on; none when the system will not say.
std::optional<FileId> file_id_of(int fd);

// Removes the partial file `path` only while the name still holds `file`, the one the job made:
// the same file, plain, this user's, with no other name. Whatever else is there now (a file saved
// at that name since, a link) is not the job's and stays, as does everything when `file` is none
// (it cannot be told). Gone: removed, or the job's file is no longer there; Left: something not
// the job's holds the name; Failed: it could not be removed.
enum class PartRemoval { Gone, Left, Failed };
PartRemoval remove_own_part(const std::filesystem::path& path, const std::optional<FileId>& file);

// Renames the partial file `path` to `target`, only while the name still holds `file`, the one the
// job made (as remove_own_part tells it), and succeeds only once `target` holds it: replacing what
// is there when `replace`, else only where nothing is (EEXIST). Whatever else holds the name (a file
// renamed there by another program, a link), or nothing, is NOT_OWN and stays as it is. (One renamed
// there in the instant between the last look and the rename reaches the target; that is NOT_OWN
// too, never success.) Else fails with errno.
constexpr int NOT_OWN = -1;
std::expected<void, int> place_own_part(const std::filesystem::path& path, const std::optional<FileId>& file,
                                        const std::filesystem::path& target, bool replace);
// Why a partial file, `part` as shown, was not put in place (NOT_OWN).
std::string part_taken_text(std::string_view part);
inline std::string download_taken_text(std::string_view part) {
  return part_taken_text(part) + "; download it again";
}

// remove_own_part, and `log` lists the partial file of `target` no more unless it failed (it stays
// listed for a later attempt to remove).
void drop_part(WriteLog* log, const std::string& target, const std::filesystem::path& path,
               const std::optional<FileId>& file);
// The partial file to write a download to `target` into: the one the log says this job wrote,
// reopened for appending, while it is still that same file, plain, no longer than what was
// written to it, and `go_on` accepts its size; else one created here and by no one else,
// "<target>.part" or, where anything holds that name (a file of the user's, a link), a name with a
// tag, never through a link; the earlier one, when still the job's, is removed. The log lists the
// file under the target's path, and which file it is once made. Fails with errno.
std::expected<LocalPart, int> local_part_for(const std::filesystem::path& target, WriteLog* log,
                                             const std::function<bool(std::uint64_t size)>& go_on);

// Whether the job's partial file of a download to `target` may be continued from the remote file
// as the server describes it `now` (none: it will not say): only when that is the file the partial
// file was begun from. Otherwise a partial file that holds anything is removed, since its bytes
// belong to another version, and the sentence naming `shown` says why the download stops; it starts
// at byte 0 when tried again.
std::optional<std::string> stale_download(const std::filesystem::path& target, WriteLog* log, bool resume,
                                          const std::optional<RemoteSeen>& now, std::string_view shown);

// A download whose partial file holds bytes the remote file no longer has there.
std::string changed_on_server_text(std::string_view shown);

// What the server said of a remote file: its size and modification time, each none where it does
// not say.
struct RemoteLook {
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> mtime;
};

// What a download that received `got` bytes (all of the file's, from byte 0) brought, by what the
// server said of the file at its start (`before`) and after its last byte (`after`): one version
// whole; bytes of two versions (the size or time moved, or more or fewer bytes came than the file
// held while both looks agree is Short: the server ended early). A file the server gives as 0 bytes
// both times and that sent some is one whose size it does not know (such as /proc's).
enum class Fetched { Whole, Changed, Short };
Fetched fetched(std::uint64_t got, const RemoteLook& before, const RemoteLook& after);
// What a download that received `got` bytes cannot see for a server that says so little of the
// file (`before`): said once per job; none when it can see a change and an early end. Without the
// size, a file whose time stays (rewritten within the same second) or that the server cut short
// looks whole.
std::optional<std::string> unseen_change_note(const RemoteLook& before, std::uint64_t got);
// A download that ended before the end of the file the server described.
std::string ended_short_text(std::uint64_t got, std::uint64_t size);

// A download whose remote file was written while it ran has brought bytes of two versions.
inline std::string changed_while_fetched_text(std::string_view shown) {
  return std::string(shown) + " changed on the server while it was being downloaded; download it again";
}

// An upload whose source changed after it was opened has sent bytes of two versions.
inline std::string changed_while_sent_text(std::string_view path) {
  return std::string(path) + " changed while it was being sent; send it again";
}

// A file never takes a folder's place, nor a folder a file's: what the user has there stays.
inline std::string folder_in_way_text(std::string_view path) {
  return std::string(path) + " is a folder on the server; a file cannot take its place";
}
inline std::string file_in_way_text(std::string_view path) {
  return std::string(path) + " is a file on the server; a folder cannot take its place";
}

// A finished upload whose putting in place the server did not answer: it may still carry it out.
inline constexpr std::string_view MAYBE_PLACED_START = "The server did not answer when the upload was being put in place as ";
inline std::string maybe_placed_text(std::string_view target) {
  return std::string(MAYBE_PLACED_START) + std::string(target) +
         ", so it may have been put in place: look at that file before sending it again.";
}
// Whether a failure says the put-in-place step went out unanswered: once sent, no Cancel undoes it.
inline bool says_maybe_placed(std::string_view failure) {
  return failure.find(MAYBE_PLACED_START) != std::string_view::npos;
}
// The old file's move aside, before the upload takes its name, went unanswered: the upload itself
// was not sent to its place, and the old file goes back before anything else.
inline std::string aside_unanswered_text(std::string_view target, std::string_view aside) {
  return "The server did not answer when the file at " + std::string(target) + " was being moved aside to " +
         std::string(aside) + " to make room for the upload, so it may be there now: press Resume once the "
         "server answers, and it is put back before the upload goes on, or Cancel, and it is put back.";
}

// An old file's move aside that the server never answered, its hidden name found free since: the
// server may still carry it out, so the name stays on record until it holds something.
inline std::string aside_pending_text(std::string_view target, std::string_view aside) {
  return "The server never answered the request moving the file at " + std::string(target) + " aside to " +
         std::string(aside) + ", and nothing is there so far: should the server still carry it out, what is at " +
         std::string(target) + " then is moved there, and it is put back the next time this server is reached.";
}
// A partial file's exclusive create that the server never answered, its name found free since.
inline std::string create_pending_text(std::string_view part) {
  return "The server never answered the request creating the partial file " + std::string(part) +
         ", and nothing is there so far: should the server still carry it out, that file is removed the next time "
         "this server is reached.";
}

// The old file's move aside was not made, as the record naming where it goes could not be written:
// the upload waits whole in its partial file, and the old file is where it was.
inline std::string aside_unrecorded_text(std::string_view target, std::string_view why) {
  return "The file at " + std::string(target) + " was not moved aside to make room for the upload, so it is as it "
         "was: the record naming where it would go could not be written (" + std::string(why) + "), and had the "
         "application ended then, nothing would have named the hidden file. The upload waits whole beside it: press "
         "Resume once the record can be written, or Cancel.";
}

// An old file moved aside that stays, as what is at its target now is not known to be the upload:
// it may be the only copy, and only the person can tell.
inline std::string aside_kept_text(std::string_view target, std::string_view aside) {
  return "The file that was at " + std::string(target) + " before this upload is kept as " + std::string(aside) +
         ", as what is at " + std::string(target) + " now could not be told to be the upload; it stays there until "
         "you remove it or put it back.";
}
// An old file the upload replaced whose removal the server refused: still there, hidden.
inline std::string aside_refused_text(std::string_view target, std::string_view aside, std::string_view why) {
  return "The file that was at " + std::string(target) + " before this upload was moved aside to " +
         std::string(aside) + " to make room for it, and the server refused to remove it (" + std::string(why) +
         "), so it is still there: it is tried again the next time this server is reached, or remove it yourself.";
}
// An old file the upload replaced whose removal the server did not answer: it may still be there.
inline std::string aside_unanswered_removal_text(std::string_view target, std::string_view aside) {
  return "The file that was at " + std::string(target) + " before this upload was moved aside to " +
         std::string(aside) + " to make room for it, and the server did not answer when it was being removed, so it "
         "may still be there: it is removed the next time this server is reached, or remove it yourself.";
}
// An old file moved aside that could not be put back where the upload did not take its place.
inline std::string aside_stuck_text(std::string_view target, std::string_view aside, std::string_view why) {
  return "The file that was at " + std::string(target) + " was moved aside to " + std::string(aside) +
         " to make room for the upload, and could not be put back (" + std::string(why) +
         "), so it is kept there: press Resume to go on, or Cancel, and it is put back.";
}

}  // namespace zd
