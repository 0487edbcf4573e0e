// Runs one of this folder's Python scripts with Debian's interpreter and returns its JSON answer.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "zd_paths.h"

namespace zd::sync_proto::testing {

inline std::string script_path(const char* name) {
  return std::string(ZD_SOURCE_DIR) + "/libs/sync-proto/tests/" + name;
}

// `input` (when given) is written to a temporary file passed as the script's only argument.
inline Json run_python_file(const std::string& script, const Json* input = nullptr) {
  std::string cmd = "/usr/bin/python3 " + script;
  std::filesystem::path in;
  if (input) {
    in = std::filesystem::temp_directory_path() /
         ("sync-proto-oracle-" + std::to_string(::getpid()) + ".json");
    std::ofstream(in) << input->dump();
    cmd += " " + in.string();
  }
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(f), 0) << cmd;
  } else {
    ADD_FAILURE() << "cannot run " << cmd;
  }
  if (!in.empty()) std::filesystem::remove(in);
  auto j = parse_strict(out);
  EXPECT_TRUE(j.has_value()) << out.substr(0, 500);
  return j ? *j : Json();
}

inline Json run_python(const char* script, const Json* input = nullptr) {
  return run_python_file(script_path(script), input);
}

}  // namespace zd::sync_proto::testing
