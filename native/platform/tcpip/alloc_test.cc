// The steady state of a bulk transfer allocates (almost) nothing per segment:
// packet buffers come from the pool, rings and tables are reused. Counts
// heap allocations with a replaced global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/basetest/sanitizers.h"
#include "platform/tcpip/test_util.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

// Sanitizers bring their own allocator; counting is done in plain builds.
#if HALVERN_SANITIZED
#define HV_COUNTING_ALLOCS 0
#else
#define HV_COUNTING_ALLOCS 1
// Out of line, so that no caller in the same program sees through them and
// takes a delete expression for a free of memory that new made.
__attribute__((noinline)) void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

namespace halvern::tcpip {
namespace {

using testing::Pattern;
using testing::TwoStacks;

TEST(AllocTest, BulkTransferAllocatesAlmostNothingPerSegment) {
  if (!HV_COUNTING_ALLOCS) GTEST_SKIP() << "allocation counting is off under sanitizers";
  TwoStacks t;
  auto [c, s] = t.Connect();
  const auto chunk = Pattern(64 * 1024);
  std::vector<uint8_t> sink(256 * 1024);
  auto transfer = [&, &c = c, &s = s](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      ASSERT_TRUE(c->Write(chunk).ok());
      t.Pump();
      while (s->Info().recv_buffered > 0) ASSERT_TRUE(s->Read(sink).ok());
      t.Pump();
    }
  };
  transfer(64);  // warm up: buffers, rings and pools reach their sizes
  const uint64_t segs_before = c->Info().segments_sent + s->Info().segments_sent;
  const uint64_t before = g_allocs.load();
  transfer(256);  // 16 MiB
  const uint64_t allocs = g_allocs.load() - before;
  const uint64_t segs = c->Info().segments_sent + s->Info().segments_sent - segs_before;
  ASSERT_GT(segs, 10000u);
  // What remains is the test wire's queue blocks and timer re-arms, far
  // below one per segment.
  EXPECT_LT(static_cast<double>(allocs) / static_cast<double>(segs), 0.1) << allocs << " allocations, " << segs
                                                                          << " segments";
}

}  // namespace
}  // namespace halvern::tcpip

#undef HV_COUNTING_ALLOCS
