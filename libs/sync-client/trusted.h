// The devices this account let in: one record per device, sealed under the vault key like every
// record, so only devices that hold the key can add one and every device learns them by syncing.
// A key change seals the new key only to devices found here, whatever the server lists.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "sync-client/error.h"
#include "sync-client/records.h"
#include "sync-proto/device_keys.h"

namespace zd::vault {
class Vault;
}

namespace zd::sync_client {

inline constexpr std::string_view TRUSTED_KIND = "sync-device";

struct TrustedDevice {
  std::string device_id;
  std::string sign_pk;  // Base64, as the server lists it
  std::string seal_pk;
  bool operator==(const TrustedDevice&) const = default;
};

TrustedDevice trusted_self(std::string device_id, const sync_proto::DeviceKeys& keys);

// Unreadable records of the kind are skipped: they vouch for nobody.
SResult<std::vector<TrustedDevice>> trusted_devices(const vault::Vault& v);
// True when an entry has the listed device's id and both of its keys.
bool vouched(const std::vector<TrustedDevice>& trusted, const DeviceInfo& d);
// Adds an entry unless an equal one is stored.
SResult<void> trust_device(vault::Vault& v, const TrustedDevice& d);
// Removes every entry of that device.
SResult<void> forget_trusted(vault::Vault& v, std::string_view device_id);

}  // namespace zd::sync_client
