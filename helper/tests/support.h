// Fixtures of the helper's end-to-end tests: test users, child processes with their output, and a
// daemon of our own on a temporary socket and root prefix, with fake system programs.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zd::helper::testing {

struct TestUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::filesystem::path home;
};
// Creates the user (with a home folder) unless it exists; serialised between test programs.
TestUser ensure_user(const std::string& name);

struct Output {
  int status = -1;
  std::string out;
  std::chrono::milliseconds took{0};
};
// Runs argv with `input` on its standard input. When keep_open is set, standard input stays open
// until the program has closed its standard output.
Output run(const std::vector<std::string>& argv, const std::string& input, bool keep_open = false,
           const std::map<std::string, std::string>& env = {});

// A new folder of the caller's own that only root can write, on a file system that honours
// set-user-id bits, with every folder above it root's alone: root runs the helper only from such a
// place, and a clone may live where others can write (/tmp). The caller removes it.
std::filesystem::path make_root_only_dir();

// `program` copied once into a root-only folder of this process's own, removed when the process ends.
const std::filesystem::path& root_only_copy(const std::filesystem::path& program);

// The daemon serves only a caller whose program no user can replace: run as root from a tree others
// may write, this test program runs itself again from a root-only copy and ends as that run ends.
void rerun_from_root_only_copy();

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text, int mode = 0644);

}  // namespace zd::helper::testing
