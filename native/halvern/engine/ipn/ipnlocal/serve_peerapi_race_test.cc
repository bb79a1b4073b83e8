// The serve and peer API components are read without the backend lock by
// the userspace stack and by connection handlers; here those readers run
// while the backend stores serve configurations, takes new maps and reopens
// the peer API listeners. The checks are the sanitizers' (lock order, data
// races); the end state shows both components answering for the last map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipn/ipnlocal/node_backend_test_util.h"
#include "ipn/ipnlocal/node_services_test_util.h"
#include "ipn/ipnlocal/prefs_test_util.h"
#include "ipn/ipnlocal/serve_glue.h"
#include "runtime/task.h"
#include "types/wire/codec.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::NodeServicesAccess;
using testing::PrefsFixture;

constexpr int kRounds = 40;
// Ports well away from ones a developer machine serves: with loopback
// addresses the serve listeners really listen.
constexpr uint16_t kServePort = 47301;

ipn::ServeConfig serveConfig(int i) {
  ipn::ServeConfig c;
  const std::string port = std::to_string(kServePort + i % 3);
  EXPECT_FALSE(wire::Unmarshal(R"({"TCP":{")" + port + R"(":{"TCPForward":"127.0.0.1:9"}}})", &c));
  return c;
}

std::shared_ptr<netmap::NetworkMap> loopbackMap(int i) {
  std::vector<std::string> addrs{"127.0.0.1/32"};
  if (i % 2) addrs.push_back("127.0.0.2/32");
  corvcfg::Node self = testing::TestNode(1, "self.corvnet.test.", addrs);
  self.MachineAuthorized = true;
  return testing::TestNetMap(std::move(self), {});
}

TEST(ServeAndPeerAPIRace, LockFreeReadersDuringConfigMapAndListenerChanges) {
  PrefsFixture f;
  // A logged-in profile, which the serve configuration is stored under.
  ipn::Prefs prefs = ipn::NewPrefs();
  prefs.Persist.emplace();
  prefs.Persist->PrivateNodeKey = key::NewNode();
  prefs.Persist->NodeID = corvcfg::StableNodeID("nrace");
  prefs.Persist->UserProfile.LoginName = "race@example.com";
  BackendAccess::setPrefsRecord(*f.b, std::move(prefs));
  BackendAccess::setNetMap(*f.b, loopbackMap(0));
  const netip::Addr own = netip::MustParseAddr("127.0.0.1");
  const netip::AddrPort src = netip::MustParseAddrPort("127.0.0.1:40000");

  TaskGroup g;
  g.Go("maps and peer API listeners", [&] {
    for (int i = 0; i < kRounds; i++) {
      BackendAccess::setNetMap(*f.b, loopbackMap(i));
      NodeServicesAccess::initPeerAPIListener(*f.b);
      if (i % 5 == 4) NodeServicesAccess::closePeerAPIListeners(*f.b);
    }
  });
  g.Go("serve", [&] {
    for (int i = 0; i < kRounds; i++) (void)f.b->SetServeConfig(serveConfig(i), "");
  });
  g.Go("readers", [&] {
    for (int i = 0; i < kRounds * 4; i++) {
      (void)f.b->GetPeerAPIPort(own);
      (void)NodeServicesAccess::listeners(*f.b);
      (void)f.b->ShouldInterceptVIPServiceTCPPort(netip::AddrPort(own, kServePort));
      (void)serveGlue::tcpHandlerForServe(*f.b, kServePort + i % 3, src, nullptr);
      (void)f.b->ServeConfig();
    }
  });
  g.Wait();

  BackendAccess::setNetMap(*f.b, loopbackMap(1));
  NodeServicesAccess::initPeerAPIListener(*f.b);
  EXPECT_EQ(NodeServicesAccess::listeners(*f.b).size(), 2u);
  EXPECT_TRUE(f.b->GetPeerAPIPort(netip::MustParseAddr("127.0.0.2")).second);
  ASSERT_FALSE(f.b->SetServeConfig(serveConfig(0), ""));
  EXPECT_TRUE(serveGlue::tcpHandlerForServe(*f.b, kServePort, src, nullptr));
  EXPECT_FALSE(serveGlue::tcpHandlerForServe(*f.b, kServePort + 1, src, nullptr));
}

}  // namespace
}  // namespace halvern::ipnlocal
