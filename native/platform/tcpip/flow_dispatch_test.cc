#include "platform/tcpip/flow_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/tcpip/wire.h"

namespace halvern::tcpip {
namespace {

// An IPv4/UDP packet of one fixed flow, `size` bytes long, carrying `n`.
PacketBufferPtr Numbered(uint32_t n, size_t size) {
  std::vector<uint8_t> b(size);
  const uint8_t head[] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, kProtoUDP, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
                          0x30, 0x39, 0x00, 0x50};
  std::copy(std::begin(head), std::end(head), b.begin());
  StoreBe16(b.data() + 2, static_cast<uint16_t>(size));
  StoreBe16(b.data() + 24, static_cast<uint16_t>(size - 20));
  StoreBe32(b.data() + 28, n);
  return NewPacketBufferFrom(b);
}

TEST(FlowDispatcherTest, BurstLargerThanTheQueueWaitsInsteadOfDropping) {
  // One flush of a single flow, more than the worker's queue holds by count
  // (small packets) or by bytes (GSO-sized ones): the reader must wait for
  // the worker rather than lose the excess.
  struct Case {
    size_t packet_size;
    size_t count;
  };
  const size_t big = 60000;
  for (const Case& c : {Case{32, FlowDispatcher::kQueuePackets + 1000},
                        Case{big, FlowDispatcher::kQueueBytes / big + 100}}) {
    SCOPED_TRACE(c.packet_size);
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
    for (uint32_t i = 0; i < c.count; ++i) d.Add(Numbered(i, c.packet_size));
    d.Flush();
    ASSERT_GT(d.reader_waits(), 0u);

    std::unique_lock lk(mu);
    // The bound only ends a failing run; a passing one returns as soon as all arrived.
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return got.size() == c.count; });
    ASSERT_EQ(got.size(), c.count);
    for (uint32_t i = 0; i < c.count; ++i) ASSERT_EQ(got[i], i) << "out of order";
  }
}

}  // namespace
}  // namespace halvern::tcpip
