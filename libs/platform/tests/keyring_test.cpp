// The keyring's probe where no Secret Service answers: a session bus that does not exist. (Where
// one answers, the quick-unlock tests probe a private gnome-keyring the same way.)
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/keyring.h"

using namespace zd;

TEST(Keyring, WithoutASecretServiceNothingIsOfferedAndStoringFails) {
  // Before anything in this process has opened the bus: GLib keeps the first connection.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zd-no-bus", 1);
  EXPECT_FALSE(platform::keyring::reachable());
  const std::uint8_t secret[] = {1, 2, 3};
  auto stored = platform::keyring::store("zavikterm.test", "probe", "test", ByteView(secret, sizeof secret));
  ASSERT_FALSE(stored);
  EXPECT_FALSE(stored.error().empty());
}
