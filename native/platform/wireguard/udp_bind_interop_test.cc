// The UDP bind on the loopback device of a namespace of its own, shaped with
// `ip` and `tc` to reach the kernel's refusals.
#include "platform/wireguard/udp_bind.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/nstest/nstest.h"

namespace halvern::wireguard {
namespace {

class UdpBindInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = nstest::Unavailable({"tc"});
    if (!why.empty()) GTEST_SKIP() << "UDP bind interop tests skipped: " << why;
    auto ns = nstest::Namespace::Create("wgub-" + nstest::UniqueSuffix());
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_.emplace(std::move(*ns));
    ASSERT_FALSE(ns_->Exec({"ip", "link", "set", "lo", "up"}));
  }

  // A bind opened inside the namespace; its port in *port.
  std::shared_ptr<UdpBind> OpenBind(uint16_t* port = nullptr, ReceiveFunc* receive = nullptr) {
    auto bind = std::make_shared<UdpBind>();
    Error err = nstest::InNamespace(ns_->name(), [&]() -> Error {
      auto p = bind->Open(0);
      if (p.ok() && port) *port = p->port;
      if (p.ok() && receive) *receive = p->receive.at(0);
      return p.error();
    });
    EXPECT_FALSE(err) << err.Message();
    return bind;
  }

  std::optional<nstest::Namespace> ns_;
};

// Segments larger than the route's MTU make the kernel refuse a segmented
// send: the datagrams go out plain (and fragmented) instead.
TEST_F(UdpBindInteropTest, SegmentsAboveRouteMtuGoPlain) {
  ASSERT_FALSE(ns_->Exec({"ip", "link", "set", "lo", "mtu", "1280"}));
  uint16_t port = 0;
  ReceiveFunc receive;
  auto sender = OpenBind(), receiver = OpenBind(&port, &receive);
  std::vector<uint8_t> payload(1400, 0x42);
  std::vector<std::span<const uint8_t>> bufs(4, std::span<const uint8_t>(payload));
  auto to = sender->ParseEndpoint("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(to.ok());
  Error err = sender->Send(bufs, **to, 0);
  ASSERT_FALSE(err) << err.Message();
  std::vector<uint8_t> storage(4 * 2048);
  std::vector<RecvPacket> pkts(4);
  for (size_t got = 0; got < bufs.size();) {
    for (size_t i = 0; i < pkts.size(); i++) pkts[i] = RecvPacket{storage.data() + i * 2048, 2048};
    auto n = receive(std::span(pkts).first(bufs.size() - got));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    for (size_t i = 0; i < *n; i++) EXPECT_EQ(pkts[i].size, payload.size());
    got += *n;
  }
}

// A full socket buffer drops the rest of the batch at once: waiting for room
// would hold every other peer's traffic behind it. A queue that drains at a
// trickle keeps the buffer full.
TEST_F(UdpBindInteropTest, FullSendBufferDropsInsteadOfWaiting) {
  ASSERT_FALSE(ns_->Exec({"tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "8kbit", "burst", "16kb",
                          "limit", "400mb"}));
  auto bind = OpenBind();
  auto to = bind->ParseEndpoint("127.0.0.1:9");
  ASSERT_TRUE(to.ok());
  std::vector<uint8_t> payload(1400, 0x42);
  std::vector<std::span<const uint8_t>> bufs(64, std::span<const uint8_t>(payload));
  Error err;
  // Well past the largest send buffer the bind asks for.
  for (int i = 0; i < 4000 && !err; i++) err = bind->Send(bufs, **to, 0);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("send buffer full"), std::string::npos) << err.Message();
  bind->Close();
}

}  // namespace
}  // namespace halvern::wireguard
