// The first device of an account: registers this device's fresh keys with the server's setup token.
#pragma once
#include <string_view>

#include "sync-client/identity.h"

namespace zd::vault {
class Vault;
}

namespace zd::sync_client {

// The network half: checks the server, registers new keys and answers the initial identity.
// Nothing is stored; the keys are wiped on every failure.
SResult<Identity> bootstrap_register(std::string_view server, std::string_view setup_token,
                                     std::string_view device_name, const Cancel& cancel = {});

// Registration, then keys and state stored in `v`.
SResult<SyncState> bootstrap(std::string_view server, std::string_view setup_token, std::string_view device_name,
                             vault::Vault& v);

}  // namespace zd::sync_client
