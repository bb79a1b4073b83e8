// A node advertising 10.99.0.0/24 hands a peer's flow to that subnet to the
// kernel: the bridge runs in a router namespace whose veth reaches a LAN
// namespace holding 10.99.0.5, and the fallback dial lands there.
//
//   ns router: veth 10.99.0.1/24 (the bridge)   ns lan: veth 10.99.0.5/24 (an echo server)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "net/netio/pipe.h"
#include "net/netio/socket.h"
#include "platform/nstest/nstest.h"
#include "runtime/task.h"

namespace halvern::bridge {
namespace {

using bridgetest::BridgeFixture;

netip::AddrPort SubnetAP(std::string_view s) { return netip::MustParseAddrPort(s); }

// Sends msg through the fallback handler for dst; what comes back.
std::string SubnetRoundTrip(const MeshConnHandler& handler, const std::string& msg) {
  auto [mine, theirs] = netio::Pipe();
  Task relay = Go("subnet-relay", [h = handler, c = mine] { h(c); });
  std::string got;
  if (theirs->Write(msg).ok()) {
    (void)theirs->SetReadDeadline(Time::Now().Add(std::chrono::seconds(15)));
    uint8_t buf[256];
    while (got.size() < msg.size()) {
      auto n = theirs->Read(buf);
      if (!n.ok()) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
  }
  (void)theirs->Close();
  relay.Join();
  return got;
}

TEST(BridgeSubnetInterop, AdvertisedSubnetIsDialledInItsNamespace) {
  if (std::string why = nstest::Unavailable({"ip"}); !why.empty()) GTEST_SKIP() << "subnet test skipped: " << why;
  const std::string sfx = nstest::UniqueSuffix();
  auto router = nstest::Namespace::Create("h99r-" + sfx);
  ASSERT_TRUE(router.ok()) << router.error().Message();
  auto lan = nstest::Namespace::Create("h99l-" + sfx);
  ASSERT_TRUE(lan.ok()) << lan.error().Message();
  const std::string vr = "vr" + sfx, vl = "vl" + sfx;
  for (auto [ns, argv] : std::vector<std::pair<const nstest::Namespace*, std::vector<std::string>>>{
           {&*router, {"ip", "link", "add", vr, "type", "veth", "peer", "name", vl, "netns", lan->name()}},
           {&*router, {"ip", "addr", "add", "10.99.0.1/24", "dev", vr}},
           {&*router, {"ip", "link", "set", vr, "up"}},
           {&*router, {"ip", "link", "set", "lo", "up"}},
           {&*lan, {"ip", "addr", "add", "10.99.0.5/24", "dev", vl}},
           {&*lan, {"ip", "link", "set", vl, "up"}}}) {
    const Error err = ns->Exec(argv);
    ASSERT_FALSE(err) << err.Message();
  }
  ASSERT_FALSE(nstest::WaitLinkUp(*router, vr));

  // The echo server's socket stays in the LAN namespace.
  std::shared_ptr<netio::Listener> ln;
  ASSERT_FALSE(nstest::InNamespace(lan->name(), [&]() -> Error {
    auto r = netio::ListenTCP(SubnetAP("10.99.0.5:0"));
    if (!r.ok()) return r.error();
    ln = *r;
    return Error();
  }));
  const int port = ln->LocalAddr().ip.port();
  TaskGroup echoes;
  Task echo = Go("subnet-echo", [&] {
    for (;;) {
      auto c = ln->Accept();
      if (!c.ok()) return;
      echoes.Go("subnet-echo-conn", [c = *c] {
        uint8_t buf[256];
        for (;;) {
          auto n = c->Read(buf);
          if (!n.ok() || !c->Write(std::span<const uint8_t>(buf, *n)).ok()) break;
        }
        (void)c->Close();
      });
    }
  });

  // The bridge and the tasks it starts live in the router namespace.
  const Error in_router = nstest::InNamespace(router->name(), [&]() -> Error {
    BridgeFixture f;
    auto srv = f.UpAndRunning();
    if (!srv) return Error::New("no server");
    ipn::Prefs p;
    p.AdvertiseRoutes = wire::List<netip::Prefix>{netip::MustParsePrefix("10.99.0.0/24")};
    ipn::Notify n;
    n.Prefs = ipn::PrefsView(p);
    srv->Push(n);
    EXPECT_TRUE(bridgetest::WaitUntil([&] { return nlohmann::json::parse(f.b->Status()).contains("advertiseRoutes"); }));
    auto fallback = srv->Fallback();
    if (!fallback) return Error::New("no fallback handler registered");

    const netip::AddrPort lan_dst(netip::MustParseAddr("10.99.0.5"), static_cast<uint16_t>(port));
    auto [handler, intercept] = fallback(SubnetAP("100.64.0.2:5000"), lan_dst);
    EXPECT_TRUE(intercept);
    if (handler) {
      EXPECT_EQ(SubnetRoundTrip(handler, "through the subnet"), "through the subnet");
    }
    // The same address written as IPv4-mapped IPv6 is the same host.
    auto [mapped, mapped_intercept] =
        fallback(SubnetAP("100.64.0.2:5001"), SubnetAP("[::ffff:10.99.0.5]:" + std::to_string(port)));
    EXPECT_TRUE(mapped_intercept);
    if (mapped) {
      EXPECT_EQ(SubnetRoundTrip(mapped, "mapped"), "mapped");
    }
    // Outside the advertised prefix nothing is taken.
    EXPECT_FALSE(fallback(SubnetAP("100.64.0.2:5002"), SubnetAP("10.99.1.5:22")).second);
    // A closed port of the subnet: the peer's stream ends with nothing.
    auto [closed, closed_intercept] = fallback(SubnetAP("100.64.0.2:5003"), SubnetAP("10.99.0.5:1"));
    EXPECT_TRUE(closed_intercept);
    if (closed) {
      EXPECT_EQ(SubnetRoundTrip(closed, "x"), "");
    }
    EXPECT_TRUE(bridgetest::WaitUntil([&] { return f.BackendLog().find("dial 10.99.0.5:1 failed") != std::string::npos; }))
        << f.BackendLog();
    EXPECT_FALSE(f.b->Down());
    return Error();
  });
  EXPECT_FALSE(in_router) << in_router.Message();
  (void)ln->Close();
  echo.Join();
  echoes.Wait();
}

}  // namespace
}  // namespace halvern::bridge
