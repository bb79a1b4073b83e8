/*
 * Runs traffic threads against a MemTun and a pair of MemBinds while the main thread closes them,
 * over many rounds so that the close lands at different points. Surviving without an abort is the
 * main check.
 */
#include "platform/wireguard/wgtest/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace halvern::wireguard {
namespace {

using netip::MustParseAddr;

// Writers, injectors and senders keep going while the device and the bind
// close under them: a send that meets a closed channel would abort.
TEST(MemoryTest, TrafficRacingCloseIsRefusedNotFatal) {
  const auto net = MemNetwork::New();
  const auto to_addr = netip::AddrPort(MustParseAddr("192.0.2.2"), 1);
  for (int round = 0; round < 300; round++) {
    // A capacity of 4 with no reader fills at once, so full queues are exercised along with closed
    // ones.
    auto tun = std::make_shared<MemTun>(1420, 4);
    auto from = net->NewBind(MustParseAddr("192.0.2.1")), to = net->NewBind(MustParseAddr("192.0.2.2"));
    ASSERT_TRUE(from->Open(0).ok());
    // The fixed port is bound anew each round, which works only because Close removed the previous
    // round's entry.
    ASSERT_TRUE(to->Open(1).ok());
    std::atomic<bool> done{false};
    std::vector<std::thread> traffic;
    traffic.emplace_back([&] {
      std::vector<uint8_t> pkt = Ipv4Packet("10.0.0.1", "10.0.0.2", "x");
      const std::span<uint8_t> bufs[] = {pkt};
      while (!done) {
        tun->Inject(pkt);
        (void)tun->Write(bufs, 0);
      }
    });
    traffic.emplace_back([&] {
      const std::span<const uint8_t> bufs[] = {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1)};
      while (!done) (void)from->Send(bufs, MemEndpoint(to_addr), 0);
    });
    std::this_thread::yield();
    tun->Close();
    to->Close();
    // Set after both closes, so the threads can still be sending when the channels close.
    done = true;
    for (auto& t : traffic) t.join();
    from->Close();
    std::vector<uint8_t> pkt(1);
    const std::span<uint8_t> bufs[] = {pkt};
    // Once closed, a write must report an error, not just drop the packet.
    EXPECT_FALSE(tun->Write(bufs, 0).ok());
  }
}

}  // namespace
}  // namespace halvern::wireguard
