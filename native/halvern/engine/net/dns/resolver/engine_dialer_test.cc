// The forwarder dialing through the engine's dialer.

#include "net/dns/resolver/engine_dialer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "net/dns/resolver/forwarder_test_util.h"
#include "net/qvdial/udp_conn.h"

namespace halvern::resolver {
namespace {

using fwdtest::Bytes;
using fwdtest::makeAnswer;
using fwdtest::makeQuery;

class EngineDialerTest : public fwdtest::ForwarderTest {
 protected:
  void SetUp() override {
    ForwarderTest::SetUp();
    fwd_->Close();
    dialer_ = std::make_shared<qvdial::Dialer>();
    dialer_->SetNetMon(netmon::Monitor::NewStatic());
  }
  void TearDown() override {
    ForwarderTest::TearDown();
    dialer_->Close();
  }
  void useEngineDialer() {
    fwd_ = newForwarder(logger::Logf(), dialer_->NetMon(), nullptr, ForwarderDialerFrom(dialer_), tracker_, nullptr);
  }

  std::shared_ptr<qvdial::Dialer> dialer_;
};

// A truncated UDP answer makes a TCP client's query go again over TCP, which
// the engine's dialer connects.
TEST_F(EngineDialerTest, TCPRetryDialsThroughEngineDialer) {
  fwdtest::StubUpstream up([](const Bytes& q, bool overTCP) {
    return makeAnswer(q, 0, overTCP ? 700 : 0, !overTCP);
  });
  useEngineDialer();
  const Bytes q = makeQuery(7, "a.test.");
  auto fq = std::make_shared<const forwardQuery>(
      forwardQuery{7, q, "tcp", netip::MustParseAddrPort("127.0.0.1:9999"), std::make_shared<closePool>()});
  Result<Bytes> r = fwd_->send(Background(), fq, resolverAndDelay{fwdtest::res(up.Addr())});
  fq->closeOnCtxDone->Close();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->size(), 700u);
  EXPECT_EQ(up.tcpConns(), 1);
}

// The userspace-stack hooks set on the engine's dialer carry UDP queries.
TEST_F(EngineDialerTest, NetstackHooksCarryUDP) {
  fwdtest::StubUpstream up([](const Bytes& q, bool) { return makeAnswer(q, 0); });
  std::atomic<int> netstackDials{0};
  dialer_->UseNetstackForIP = [](const netip::Addr& ip) { return ip.IsLoopback(); };
  dialer_->NetstackDialUDP = [&](const Context& ctx, const netip::AddrPort& to) {
    netstackDials++;
    return qvdial::DialUDP(ctx, "udp", to.String());
  };
  useEngineDialer();
  Result<packet> r = forward(makeQuery(8, "a.test."), {resolverAndDelay{fwdtest::res(up.Addr())}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(netstackDials.load(), 1);
  EXPECT_EQ(up.udpQueries(), 1);
}

TEST_F(EngineDialerTest, ResolverDialerTakesTheMonitor) {
  EXPECT_EQ(EngineDialer(dialer_)->NetMon, dialer_->NetMon());
}

}  // namespace
}  // namespace halvern::resolver
