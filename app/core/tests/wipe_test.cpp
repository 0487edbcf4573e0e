// Secrets that pass through the application are wiped before their memory is freed: the record
// text built for sealing, the arguments of a call, and prompt answers that nobody takes. This
// binary's allocator looks at every block as it is freed and counts those that still hold a marker.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "app/core/commands.h"
#include "app/core/tests/records_support.h"

namespace {
constexpr char MARKER[] = "wipe-marker-7f3a9c1e5b2d";
std::atomic<bool> scanning{false};
std::atomic<int> hits{0};

void count_if_marked(void* p) {
  if (!p || !scanning.load(std::memory_order_relaxed)) return;
  if (::memmem(p, ::malloc_usable_size(p), MARKER, sizeof MARKER - 1)) ++hits;
}

// Counts the freed blocks that held the marker while `fn` ran.
template <class F>
int marked_frees(F&& fn) {
  hits = 0;
  scanning = true;
  fn();
  scanning = false;
  return hits.load();
}
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  count_if_marked(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

using namespace zd;
using namespace zd::testing;

// The scan sees what it should: an unwiped string that held the marker is counted.
TEST(Wipe, TheScanSeesAnUnwipedCopy) {
  EXPECT_EQ(marked_frees([] { std::string s = std::string("x") + MARKER; }), 1);
  EXPECT_EQ(marked_frees([] {
              std::string s = std::string("x") + MARKER;
              wipe(s);
            }),
            0);
}

TEST(Wipe, ARecordSealedWithAPasswordLeavesNoCopyBehind) {
  RecordsApp app;
  Json data = {{"name", "n"}, {"auth", {{"type", "password"}, {"password", std::string(MARKER) + MARKER}}},
               {"pad", std::string(3000, 'p')}};
  int n = marked_frees([&] { app.put("rec", "session", data); });
  EXPECT_EQ(n, 0);
}

TEST(Wipe, ACallCarryingAPasswordLeavesNoCopyBehind) {
  RecordsApp app;
  int n = marked_frees([&] {
    auto r = app.app().invoke_wait(
        "session_save",
        Json{{"session", {{"name", "n"}, {"host", "h"}, {"user", "u"}, {"auth", {{"type", "password"}, {"password", MARKER}}}}}});
    EXPECT_TRUE(r) << r.error();
    app.app().run_main([] {});  // the dispatcher has let go of the call
  });
  EXPECT_EQ(n, 0);
  // The password was stored all the same.
  auto stored = app.list("session");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].data["auth"]["password"], MARKER);
}

TEST(Wipe, AnAnswerForNoPromptIsWiped) {
  RecordsApp app;
  int n = marked_frees([&] {
    auto r = app.app().invoke_wait("otp_answer", Json{{"requestId", "000000000000000000000000"},
                                                      {"answers", {MARKER}}});
    EXPECT_TRUE(r) << r.error();
    app.app().run_main([] {});
  });
  EXPECT_EQ(n, 0);
}
