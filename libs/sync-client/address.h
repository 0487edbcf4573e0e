// The check of a sync server address as the user typed it.
#pragma once
#include <string>
#include <string_view>

#include "sync-client/error.h"

namespace zd::sync_client {

// Trimmed and without trailing "/"; https:// only, except plain http:// for this computer itself.
SResult<std::string> validate_base(std::string_view address);

}  // namespace zd::sync_client
