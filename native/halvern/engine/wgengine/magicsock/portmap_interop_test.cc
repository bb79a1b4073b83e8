// The socket's own port mapping against a real gateway: miniupnpd in a
// namespace (see net/portmapper/miniupnpd_test_util.h), the socket in the
// LAN namespace behind it.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <mutex>

#include "net/netns/netns.h"
#include "net/portmapper/client.h"
#include "net/portmapper/miniupnpd_test_util.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

using portmapper::testing::MiniupnpdNet;

// What the endpoints callback reported, and when the NetInfo said a port
// mapping was held.
struct PortmapSeen {
  Mutex mu;
  std::vector<corvcfg::Endpoint> endpoints HV_GUARDED_BY(mu);
  bool have_port_map HV_GUARDED_BY(mu) = false;
  // The endpoint, once the NetInfo saying so was delivered too: both come
  // on their own tasks, in either order.
  std::optional<netip::AddrPort> Mapped() {
    MutexLock l(mu);
    if (!have_port_map) return std::nullopt;
    for (const corvcfg::Endpoint& e : endpoints) {
      if (e.Type == corvcfg::EndpointPortmapped) return e.Addr;
    }
    return std::nullopt;
  }
};

// The mapping the socket's port mapper obtains becomes one of its endpoints,
// of kind port-mapped, with the gateway's WAN address and a mapped port, and
// the NetInfo reports a port mapping.
TEST(MagicsockPortmapInteropTest, MappingBecomesAPortMappedEndpoint) {
  if (std::string why = MiniupnpdNet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  MiniupnpdNet net;
  Error started = net.Start();
  ASSERT_FALSE(started) << started.Message() << "\n" << net.Log();
  // The port-mapping feature's part, once per process.
  static std::once_flag hooked;
  std::call_once(hooked, [] {
    if (!portmappertype::HookNewPortMapper.IsSet()) portmappertype::HookNewPortMapper.Set(portmapper::NewClientForHook);
  });
  netns::SetDisableBindConnToInterface(logger::Discard, true);

  Error err = net.InLAN([&] {
    auto bus = eventbus::Bus::New();
    auto seen = std::make_shared<PortmapSeen>();
    auto mon = netmon::Monitor::New(bus, logger::Discard);
    ASSERT_TRUE(mon.ok()) << mon.error().Message();
    Options o;
    o.EventBus = bus;
    o.Logf = logger::FromLines([](std::string_view l) { std::cerr << l << "\n"; });
    o.NetMon = *mon;
    // The NAT report is not what this test looks at.
    o.NATProber = [](const Context&, const netcheck::MapPtr&,
                     const netcheck::GetReportOpts&) -> Result<netcheck::ReportPtr> {
      auto r = std::make_shared<netcheck::Report>();
      r->IPv4 = r->IPv4CanSend = r->UDP = true;
      return netcheck::ReportPtr(r);
    };
    o.EndpointsFunc = [seen](const std::vector<corvcfg::Endpoint>& eps) {
      MutexLock l(seen->mu);
      seen->endpoints = eps;
    };
    auto c = Conn::New(o);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    (*c)->SetNetInfoCallback([seen](const corvcfg::NetInfo& ni) {
      MutexLock l(seen->mu);
      seen->have_port_map = seen->have_port_map || ni.HavePortMap;
    });
    (*c)->SetZUZUMap(std::make_shared<corvcfg::ZUZUMap>(), false);
    const auto start = std::chrono::steady_clock::now();
    (*c)->SetPrivateKey(key::NewNode());  // the first discovery run starts the mapping
    // A hang guard, not a speed goal: a quiet machine needs about a second.
    std::optional<netip::AddrPort> mapped;
    while (!(mapped = seen->Mapped()) && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::cerr << "port-mapped endpoint after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms\n";
    ASSERT_TRUE(mapped) << "no port-mapped endpoint with a NetInfo reporting the mapping\n" << net.Log();
    EXPECT_EQ(mapped->addr(), portmapper::testing::kMiniupnpdWAN);
    EXPECT_NE(mapped->port(), 0);
    (*c)->Close();
    bus->Close();
  });
  ASSERT_FALSE(err) << err.Message();
}

}  // namespace
}  // namespace halvern::magicsock
