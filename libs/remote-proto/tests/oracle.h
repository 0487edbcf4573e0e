// This folder's Python oracle, run through the sync-proto test helper.
#pragma once
#include <string>

#include "base/hex.h"
#include "sync-proto/tests/python_oracle.h"
#include "zd_paths.h"

namespace zd::remote_proto::testing {

inline Json run_oracle(const Json& requests) {
  return sync_proto::testing::run_python_file(std::string(ZD_SOURCE_DIR) + "/libs/remote-proto/tests/wire_oracle.py",
                                              &requests);
}

inline std::string hx(ByteView b) { return hex_encode(b); }

}  // namespace zd::remote_proto::testing
