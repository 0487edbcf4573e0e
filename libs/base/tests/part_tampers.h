// What another program may do, by name, to a transfer's partial file before it is put in place, and
// what that name shows afterwards: the cases every door that renames or removes a partial file faces.
#pragma once
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace zd::testing {

struct PartTamper {
  const char* name;
  std::function<void(const std::filesystem::path& part)> act;
  std::string left;  // what the partial name shows afterwards (see `shown`), when it is not the job's
  bool own;          // the name still holds the job's file
};

// A link as "-> " and where it leads, a file as what it holds, nothing as "".
inline std::string shown(const std::filesystem::path& p) {
  namespace fs = std::filesystem;
  if (fs::is_symlink(p)) return "-> " + fs::read_symlink(p).string();
  if (!fs::exists(p)) return "";
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The sentence of a door that found something else at the partial name `part`, then what to do.
inline std::string taken_text(const std::filesystem::path& part, const std::string& then) {
  return part.string() +
         " no longer holds the file written into it: another program put something at that name, which was left as "
         "it is; " +
         then;
}

// A link leads to "victim" beside the partial file.
inline std::vector<PartTamper> part_tampers() {
  namespace fs = std::filesystem;
  return {
      {"left alone", [](const fs::path&) {}, "", true},
      {"another file renamed onto it",
       [](const fs::path& part) {
         const fs::path theirs = part.parent_path() / "theirs";
         std::ofstream(theirs) << "theirs";
         fs::rename(theirs, part);
       },
       "theirs", false},
      {"a link put in its place",
       [](const fs::path& part) {
         fs::remove(part);
         fs::create_symlink("victim", part);
       },
       "-> victim", false},
      {"removed", [](const fs::path& part) { fs::remove(part); }, "", false},
  };
}

}  // namespace zd::testing
