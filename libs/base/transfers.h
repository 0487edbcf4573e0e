// What SFTP and FTP transfers share, so that a job reads the same and cleans up the same whichever
// protocol served it: where partial files lie, and how a name already taken is said.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace zd {

// Where a download in progress is written: the target with ".part" appended.
inline std::filesystem::path part_path(const std::filesystem::path& target) {
  return std::filesystem::path(target.string() + ".part");
}

// Where an upload in progress is written: a hidden name beside the target, renamed over it only
// once the whole content is there, so a failed upload never leaves the target half written.
inline std::string upload_part_path(std::string_view remote) {
  std::size_t slash = remote.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view{} : remote.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? remote : remote.substr(slash + 1);
  return std::string(folder) + "." + std::string(name) + ".part";
}

// A file never takes a folder's place, nor a folder a file's: what the user has there stays.
inline std::string folder_in_way_text(std::string_view path) {
  return std::string(path) + " is a folder on the server; a file cannot take its place";
}
inline std::string file_in_way_text(std::string_view path) {
  return std::string(path) + " is a file on the server; a folder cannot take its place";
}

}  // namespace zd
