#include "platform/tcpip/flow_dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/tcpip/wire.h"

namespace halvern::tcpip {
namespace {

// An IPv4/UDP packet of one fixed flow carrying `n`.
PacketBufferPtr Numbered(uint32_t n) {
  uint8_t b[32] = {0x45, 0, 0, 32, 0, 0, 0, 0, 64, kProtoUDP, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
                   0x30, 0x39, 0x00, 0x50, 0, 12};
  StoreBe32(b + 28, n);
  return NewPacketBufferFrom(b);
}

TEST(FlowDispatcherTest, BurstLargerThanTheQueueWaitsInsteadOfDropping) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> got;
  FlowDispatcher d(
      [&](const PacketBufferPtr& p) {
        std::lock_guard lk(mu);
        got.push_back(LoadBe32(p->data() + 28));
        cv.notify_all();
      },
      1);
  // One flush of a single flow, more than the worker's queue holds: the
  // reader must wait for the worker rather than lose the excess.
  const size_t n = FlowDispatcher::kQueuePackets + 1000;
  for (uint32_t i = 0; i < n; ++i) d.Add(Numbered(i));
  d.Flush();
  ASSERT_GT(d.reader_waits(), 0u);

  std::unique_lock lk(mu);
  // The bound only ends a failing run; a passing one returns as soon as all arrived.
  cv.wait_for(lk, std::chrono::seconds(60), [&] { return got.size() == n; });
  ASSERT_EQ(got.size(), n);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(got[i], i) << "out of order";
}

}  // namespace
}  // namespace halvern::tcpip
