// The pure parts of forwarding: the reconnect back-off, the stop-aware sleep, and the text forms of
// SOCKS addresses.
#include <gtest/gtest.h>

#include "ssh/socks.h"
#include "ssh/supervise.h"
#include "ssh/tests/fixtures/run_sync.h"

using namespace zd;
using namespace zd::ssh;
using namespace std::chrono_literals;

TEST(TunnelBackOff, DoublesFromOneSecondUpToThirtyAndStaysThere) {
  TunnelSpec spec = TunnelSpec::make(TunnelSpec::LOCAL, "127.0.0.1", 0, "h", 1);
  EXPECT_EQ(spec.watch_interval, 2s);
  const std::pair<std::uint32_t, std::chrono::seconds> cases[] = {
      {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 30s}, {7, 30s}, {100, 30s}, {4'000'000'000u, 30s}};
  for (auto [n, want] : cases) EXPECT_EQ(tunnel::retry_delay(spec, n), want) << "attempt " << n;
}

TEST(TunnelSleep, ASetFlagEndsItAtOnceAndAZeroWaitReadsTheFlag) {
  std::atomic<bool> stop{true};
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(zd::ssh::testing::run_sync(tunnel::sleep_or_stop(30s, stop)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  stop = false;
  EXPECT_FALSE(zd::ssh::testing::run_sync(tunnel::sleep_or_stop(0s, stop)));
  EXPECT_FALSE(zd::ssh::testing::run_sync(tunnel::sleep_or_stop(150ms, stop)));
}

TEST(SocksAddress, TextFormsOfIpv4AndIpv6) {
  const std::uint8_t v4[] = {10, 0, 0, 254};
  std::uint8_t v6[16] = {};
  v6[15] = 1;
  std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 2};
  EXPECT_EQ(socks::address_text(socks::ATYP_IPV4, v4), "10.0.0.254");
  EXPECT_EQ(socks::address_text(socks::ATYP_IPV6, v6), "::1");
  EXPECT_EQ(socks::address_text(socks::ATYP_IPV6, mapped), "::ffff:192.168.1.2");
  EXPECT_EQ(socks::address_text(socks::ATYP_IPV4, v6), std::nullopt);
}
