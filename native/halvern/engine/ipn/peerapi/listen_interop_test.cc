// Port choice on a namespace's own loopback: the derived ports taken, then
// every port refused; and the userspace-only mode opening no socket.
#include <gtest/gtest.h>

#include "ipn/peerapi/peerapi_test_util.h"
#include "net/netio/socket.h"
#include "platform/nstest/nstest.h"

namespace halvern::peerapi {
namespace {

// Gives each test a network namespace of its own, where no other program can hold the ports that
// the tests need to be taken or free. Creating one may be impossible on a given machine, so SetUp
// skips the test then.
class PeerAPIListenNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = nstest::Unavailable({"ip"}); !why.empty()) GTEST_SKIP() << why;
    auto ns = nstest::Namespace::Create("peerapi-" + nstest::UniqueSuffix());
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_.emplace(std::move(*ns));
    // Loopback starts down in a new namespace, and nothing could connect over it. Exec returns an
    // error value, so false means success.
    ASSERT_FALSE(ns_->Exec({"ip", "link", "set", "lo", "up"}));
    ASSERT_FALSE(ns_->Exec({"ip", "addr", "add", "100.64.0.1/32", "dev", "lo"}));
  }
  std::optional<nstest::Namespace> ns_;
  std::shared_ptr<testing::FakeBackend> b_ = std::make_shared<testing::FakeBackend>();
};

TEST_F(PeerAPIListenNamespaceTest, TakenPortsFallBackToAnyThenToFake) {
  // The body returns an Error, which rules out the ASSERT macros; hence EXPECT followed by an
  // explicit check before each use.
  Error err = nstest::InNamespace(ns_->name(), [&]() -> Error {
    const netip::Addr ip = netip::MustParseAddr("100.64.0.1");
    std::vector<std::shared_ptr<netio::Listener>> squatters;
    // The vector keeps these sockets open, so every preferred port stays taken while Listen runs.
    for (uint16_t p : PreferredPorts(ip)) {
      auto ln = netio::ListenTCP(netip::AddrPort(ip, p));
      EXPECT_TRUE(ln.ok());
      if (ln.ok()) squatters.push_back(*ln);
    }
    auto ps = Server::New(b_, logger::Logf());
    auto ln = ps->Listen(ip);
    EXPECT_TRUE(ln.ok());
    if (ln.ok()) {
      const auto preferred = PreferredPorts(ip);
      EXPECT_EQ(std::find(preferred.begin(), preferred.end(), (*ln)->port), preferred.end());
      // Zero would mean that the request for any port was reported instead of the port the kernel
      // chose.
      EXPECT_NE((*ln)->port, 0);
      EXPECT_EQ((*ln)->ln->LocalAddr().ip, netip::AddrPort(ip, (*ln)->port));
      // No accept loop is running; the kernel completes the handshake for a listening socket by
      // itself.
      EXPECT_TRUE(netio::DialTCP(Background(), netip::AddrPort(ip, (*ln)->port)).ok());
      (*ln)->Close();
    }
    // An address the namespace does not hold refuses every port.
    auto fake = ps->Listen(netip::MustParseAddr("100.64.0.77"));
    // Listen still succeeds when nothing can be bound, and reports port 1 as a placeholder.
    EXPECT_TRUE(fake.ok());
    if (fake.ok()) {
      EXPECT_EQ((*fake)->port, 1);
      EXPECT_EQ((*fake)->urlStr, "http://100.64.0.77:1");
      (*fake)->Close();
    }
    for (auto& s : squatters) (void)s->Close();
    return Error();
  });
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(PeerAPIListenNamespaceTest, UserspaceOnlyOpensNoHostSocket) {
  // Must be set before Listen, which would otherwise open a host socket.
  b_->onlyNetstack = true;
  Error err = nstest::InNamespace(ns_->name(), [&]() -> Error {
    const netip::Addr ip = netip::MustParseAddr("100.64.0.1");
    auto ps = Server::New(b_, logger::Logf());
    auto ln = ps->Listen(ip);
    EXPECT_TRUE(ln.ok());
    if (!ln.ok()) return Error();
    // The first preferred port is reported although no host socket holds it.
    EXPECT_EQ((*ln)->port, PreferredPorts(ip)[0]);
    (*ln)->StartServe();
    // Both dials must fail even after StartServe, on the node's address and on plain loopback.
    for (const char* at : {"100.64.0.1", "127.0.0.1"}) {
      EXPECT_FALSE(netio::DialTCP(Background(), netip::AddrPort(netip::MustParseAddr(at), (*ln)->port)).ok()) << at;
    }
    (*ln)->Close();
    return Error();
  });
  EXPECT_FALSE(err) << err.Message();
}

}  // namespace
}  // namespace halvern::peerapi
