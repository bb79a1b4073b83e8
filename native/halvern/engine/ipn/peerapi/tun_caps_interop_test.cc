// The peer API's caps and deadlines over a real TUN device, as a node with a
// kernel TUN serves it: the server listens on a host socket at the node's
// address inside a namespace of its own, and the peers' connections arrive
// as packets that a userspace stack (the peers' side) writes into the device.
// Needs root, /dev/net/tun and network namespaces.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "ipn/peerapi/peerapi_test_util.h"
#include "platform/nstest/nstest.h"
#include "platform/tcpip/conn.h"
#include "platform/tcpip/interop_test_util.h"
#include "runtime/runtimetest/task_baseline.h"
#include "runtime/task.h"

namespace halvern::peerapi {
namespace {

using tcpip::interop::NetnsPeer;
using testing::AwaitClose;
using testing::CountClosed;
using testing::Eventually;
using testing::Hello;

// The node is the kernel's end of the device; peers 2 (the owner's laptop)
// and 3 (another user's node) are addresses of the stack at the other end.
const netip::Addr kNode = netip::MustParseAddr("10.77.0.1");
netip::Addr TunPeer(int peer) { return netip::MustParseAddr("10.77.0." + std::to_string(peer)); }

class PeerAPITunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = tcpip::interop::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    peer_.emplace();
    if (!peer_->ok()) GTEST_SKIP() << "namespace setup failed: " << peer_->error();
    peer_->Start();
    ASSERT_FALSE(peer_->stack->AddAddress(1, tcpip::IpAddress::V4(10, 77, 0, 3), 24));
    b_->peerNet = netip::MustParsePrefix("10.77.0.0/24");
  }
  void TearDown() override {
    if (ln_) ln_->Close();
  }

  // Starts the server on the node's address, from inside the namespace.
  void Serve(Server::Options opts) {
    Error err = nstest::InNamespace(peer_->ns(), [&]() -> Error {
      std::tie(ps_, ln_) = testing::StartServerAt(b_, kNode, std::move(opts));
      return ln_ ? Error() : Error::New("cannot listen");
    });
    ASSERT_FALSE(err) << err.Message();
  }
  // A connection from `peer` to the server, through the device.
  std::shared_ptr<netio::Conn> Dial(int peer) {
    auto [ctx, cancel] = WithTimeout(Background(), 30 * kSecond);
    Result<std::shared_ptr<tcpip::TcpConn>> c =
        tcpip::DialTCP(*peer_->stack, ctx, netip::AddrPort(TunPeer(peer), 0), netip::AddrPort(kNode, ln_->port));
    cancel();
    return c.ok() ? *c : nullptr;
  }

  std::optional<NetnsPeer> peer_;
  std::shared_ptr<testing::FakeBackend> b_ = std::make_shared<testing::FakeBackend>();
  std::shared_ptr<Server> ps_;
  std::shared_ptr<Listener> ln_;
};

TEST_F(PeerAPITunTest, IdleConnectionsPastAPeersCapAreRefusedAndAnotherPeerIsServed) {
  Server::Options opts;
  opts.limiter = connlimit::Limiter("peerapi", {.max_total = 12, .max_per_source = 4});
  Serve(std::move(opts));
  const int64_t baseline = runtimetest::TaskBaseline();
  {
    std::vector<std::shared_ptr<netio::Conn>> idle;
    for (int i = 0; i < 20; i++) {
      idle.push_back(Dial(3));
      ASSERT_TRUE(idle.back()) << "connection " << i;
    }
    ASSERT_TRUE(Eventually([&] { return ps_->limiter().Refused() == 16; })) << ps_->limiter().Refused();
    EXPECT_EQ(ps_->limiter().Active(), 4u);
    EXPECT_EQ(CountClosed(idle), 16) << "the refused ones are closed, the admitted ones wait";
    std::shared_ptr<netio::Conn> honest = Dial(2);
    ASSERT_TRUE(honest);
    const std::string reply = Hello(*honest);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
    for (auto& c : idle) (void)c->Close();
  }
  // The stack's idle timer workers retire after 10 s.
  EXPECT_TRUE(Eventually([&] { return LiveTasks() <= baseline; })) << LiveTasks() << " > " << baseline;
}

TEST_F(PeerAPITunTest, AConnectionThatSendsNothingIsClosedWithinItsDeadline) {
  constexpr Duration kTimeout = 300 * kMillisecond;
  Server::Options opts;
  opts.http1.header_timeout = kTimeout;
  Serve(std::move(opts));
  std::shared_ptr<netio::Conn> silent = Dial(2);
  ASSERT_TRUE(silent);
  const std::chrono::milliseconds took = AwaitClose(*silent);
  std::printf("peer API over a TUN: silent connection closed after %lld ms (header timeout %lld ms)\n",
              static_cast<long long>(took.count()), static_cast<long long>(kTimeout / kMillisecond));
  EXPECT_LT(took, 3 * 2 * kTimeout);
}

}  // namespace
}  // namespace halvern::peerapi
