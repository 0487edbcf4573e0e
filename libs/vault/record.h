// One record as callers see it: the vault does not interpret kinds, ids or values.
#pragma once
#include <cstdint>
#include <string>

#include "base/json.h"

namespace zd::vault {

struct Record {
  std::string id;
  std::string kind;
  Json data;
  std::uint64_t rev = 0;
};

}  // namespace zd::vault
