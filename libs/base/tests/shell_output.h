// The output of a shell line, for test programs of several folders that check with outside tools.
#pragma once
#include <cstdio>
#include <string>

namespace zd::testing {

// What a shell line writes on its standard output.
inline std::string shell_output(const std::string& line) {
  std::string out;
  FILE* p = popen(line.c_str(), "r");
  if (!p) return out;
  char buf[512];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The same without the line ends at its end, for tools that answer one line.
inline std::string shell_line(const std::string& line) {
  std::string out = shell_output(line);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace zd::testing
