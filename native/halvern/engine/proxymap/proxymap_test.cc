#include "proxymap/proxymap.h"

#include <gtest/gtest.h>

#include "qvtime/fake_clock.h"
#include "runtime/task.h"

namespace halvern::proxymap {
namespace {

const netip::AddrPort kLocal = netip::MustParseAddrPort("127.0.0.1:5000");
const netip::Addr kPeer = netip::MustParseAddr("100.64.0.7");

TEST(MapperTest, RegisterRefusesLiveKeyAndProtocolsAreSeparate) {
  Mapper m;
  EXPECT_EQ(m.String(), "no mappings");
  EXPECT_FALSE(m.RegisterIPPortIdentity("tcp", kLocal, kPeer));
  const Error dup = m.RegisterIPPortIdentity("tcp", kLocal, netip::MustParseAddr("100.64.0.8"));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.Message(),
            "proxymap: RegisterIPPortIdentity: already registered: tcp/127.0.0.1:5000=>100.64.0.7");
  EXPECT_FALSE(m.RegisterIPPortIdentity("udp", kLocal, netip::MustParseAddr("100.64.0.9")));
  EXPECT_EQ(m.String(), "tcp/127.0.0.1:5000=>100.64.0.7\nudp/127.0.0.1:5000=>100.64.0.9\n");
  m.UnregisterIPPortIdentity("tcp", kLocal);
  m.UnregisterIPPortIdentity("tcp", kLocal);  // missing: no-op
  EXPECT_FALSE(m.RegisterIPPortIdentity("tcp", kLocal, kPeer));
}

// A registration that lands 40 ms after the lookup starts is found on the
// fourth attempt, at 80 ms; a miss gives up after 180 ms.
TEST(MapperTest, LookupRetriesOnTheClock) {
  auto clock = qvtime::FakeClock::New();
  Mapper m(clock);
  const Time start = clock->Now();
  std::pair<netip::Addr, bool> got;
  Task lookup = Go("whois", [&] { got = m.WhoIsIPPort("tcp", kLocal); });
  auto advance_to = [&](Duration at) {
    // Wait until the lookup has armed its next timer, then move time on.
    while (clock->PendingTimers() == 0) std::this_thread::yield();
    clock->Advance(start.Add(at).Sub(clock->Now()));
  };
  advance_to(10 * kMillisecond);  // second attempt: miss
  advance_to(30 * kMillisecond);  // third attempt: miss
  advance_to(40 * kMillisecond);  // nothing due; the lookup waits for 80 ms
  EXPECT_FALSE(m.RegisterIPPortIdentity("tcp", kLocal, kPeer));
  advance_to(80 * kMillisecond);  // fourth attempt: hit
  lookup.Join();
  EXPECT_TRUE(got.second);
  EXPECT_EQ(got.first, kPeer);

  Task miss = Go("whois", [&] { got = m.WhoIsIPPort("udp", kLocal); });
  const Time miss_start = clock->Now();
  for (Duration at : {10 * kMillisecond, 30 * kMillisecond, 80 * kMillisecond, 180 * kMillisecond}) {
    while (clock->PendingTimers() == 0) std::this_thread::yield();
    clock->Advance(miss_start.Add(at).Sub(clock->Now()));
  }
  miss.Join();
  EXPECT_FALSE(got.second);
  EXPECT_FALSE(got.first.IsValid());
}

}  // namespace
}  // namespace halvern::proxymap
