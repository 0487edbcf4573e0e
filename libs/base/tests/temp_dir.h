// A temporary folder that is removed with everything in it, for test programs of several folders.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace zd::testing {

// A temporary folder that is removed with everything in it.
class TempDir {
 public:
  explicit TempDir(std::string prefix = "zd-test") {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zd::testing
