#include "wgengine/wgint/wgint.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/wireguard/crypto.h"
#include "platform/wireguard/wgtest/memory.h"
#include "qvtime/fake_clock.h"

namespace halvern::wgint {
namespace {

using netip::MustParseAddr;
using netip::MustParsePrefix;

TEST(WgintTest, CountersOfARealSession) {
  auto clock = qvtime::FakeClock::New(Time::Unix(1700000000, 5));
  auto net = wireguard::MemNetwork::New();
  wireguard::DeviceOptions opts;
  opts.clock = clock;
  auto ta = std::make_shared<wireguard::MemTun>(), tb = std::make_shared<wireguard::MemTun>();
  auto ba = net->NewBind(MustParseAddr("192.0.2.1")), bb = net->NewBind(MustParseAddr("192.0.2.2"));
  auto a = wireguard::Device::New(ta, ba, {}, opts), b = wireguard::Device::New(tb, bb, {}, opts);
  auto ka = wireguard::NewPrivateKey(), kb = wireguard::NewPrivateKey();
  ASSERT_FALSE(a->SetPrivateKey(ka));
  ASSERT_FALSE(b->SetPrivateKey(kb));
  ASSERT_FALSE(a->Up());
  ASSERT_FALSE(b->Up());
  auto pa = *a->NewPeer(wireguard::PublicKeyOf(kb));
  pa->SetAllowedIPs({MustParsePrefix("10.0.0.2/32")});
  pa->SetEndpoint(std::make_shared<wireguard::MemEndpoint>(bb->LocalAddr()));
  auto pb = *b->NewPeer(wireguard::PublicKeyOf(ka));
  pb->SetAllowedIPs({MustParsePrefix("10.0.0.1/32")});

  Peer p(pa);
  EXPECT_TRUE(p.LastHandshake().IsZero());
  EXPECT_EQ(p.RxBytes(), 0u);
  EXPECT_EQ(p.TxBytes(), 0u);

  std::vector<uint8_t> pkt(28, 0);
  pkt[0] = 0x45;
  pkt[3] = 28;
  pkt[12] = 10, pkt[15] = 1, pkt[16] = 10, pkt[19] = 2;
  ta->Inject(pkt);
  std::vector<uint8_t> got;
  for (int i = 0; i < 2000 && !tb->Delivered().TryRecv(&got); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(got, pkt);
  EXPECT_TRUE(p.LastHandshake().Equal(Time::Unix(1700000000, 5)));
  EXPECT_GT(p.TxBytes(), 0u);
  EXPECT_GT(p.RxBytes(), 0u);  // the handshake response
  a->Close();
  b->Close();
}

}  // namespace
}  // namespace halvern::wgint
