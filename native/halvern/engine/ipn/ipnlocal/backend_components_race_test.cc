// The backend's components at once: serve configuration changes, web-client
// sessions, exit-node suggestions and app-connector route updates, each on
// its own task, while map updates arrive. The checks are the sanitizers'
// (lock order, data races); the end state shows that every part still works.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ipn/ipnlocal/node_services_test_util.h"
#include "ipn/ipnlocal/prefs_test_util.h"
#include "ipn/ipnlocal/web_client_test_util.h"
#include "net/netio/socket.h"
#include "runtime/task.h"
#include "types/appctype/appctype.h"
#include "types/wire/codec.h"
#include "util/eventbus/eventbus.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::ExitNetMap;
using testing::ExitPeer;
using testing::NodeServicesAccess;
using testing::PrefsFixture;
using testing::WebClientAccess;

constexpr int kRounds = 40;

ipn::ServeConfig serveConfig(int i) {
  ipn::ServeConfig c;
  const std::string port = std::to_string(8000 + i % 3);
  EXPECT_FALSE(wire::Unmarshal(R"({"TCP":{")" + port + R"(":{"TCPForward":"127.0.0.1:9"}}})", &c));
  return c;
}

// One HTTP/1.1 request through the web client over a loopback pair; the
// status line, or empty when the client was off or shut down meanwhile.
std::string webClientSession(LocalBackend& b, netio::Listener& ln) {
  auto c = netio::DialTCP(Background(), ln.LocalAddr().ip);
  if (!c.ok()) return "";
  auto s = ln.Accept();
  if (!s.ok()) return "";
  Task server = Go("web client session", [&b, s = *s] { (void)WebClientAccess::handleConn(b, s); });
  (void)(*c)->Write(std::string_view("GET /ok HTTP/1.1\r\nHost: 100.100.100.100\r\nConnection: close\r\n\r\n"));
  std::string got;
  uint8_t buf[512];
  while (got.find("\r\n") == std::string::npos) {
    Result<size_t> n = (*c)->Read(buf);
    if (!n.ok()) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  (void)(*c)->Close();
  server.Join();
  return got.substr(0, got.find("\r\n"));
}

TEST(BackendComponentsRace, ServeWebClientSuggestionsAndRoutesDuringMapUpdates) {
  PrefsFixture f;
  // A logged-in profile, which the serve configuration is stored under.
  ipn::Prefs prefs = ipn::NewPrefs();
  prefs.Persist.emplace();
  prefs.Persist->PrivateNodeKey = key::NewNode();
  prefs.Persist->NodeID = corvcfg::StableNodeID("nrace");
  prefs.Persist->UserProfile.LoginName = "race@example.com";
  BackendAccess::setPrefsRecord(*f.b, std::move(prefs));
  BackendAccess::setNetMap(*f.b, ExitNetMap(false, {ExitPeer(2, 1), ExitPeer(3, 2)}));
  NodeServicesAccess::setFlags(*f.b, false, true, false);
  auto ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok());
  auto bus = f.ts.bus->Client("race-appc");
  auto routes = eventbus::Publish<appctype::RouteUpdate>(bus);

  TaskGroup g;
  g.Go("map updates", [&] {
    for (int i = 0; i < kRounds; i++) {
      std::vector<corvcfg::Node> peers = {ExitPeer(2, i % 2), ExitPeer(3, 2)};
      if (i % 3 == 0) peers.push_back(ExitPeer(4, 3));
      BackendAccess::setNetMap(*f.b, ExitNetMap(i % 4 == 0, std::move(peers)));
    }
  });
  g.Go("serve", [&] {
    for (int i = 0; i < kRounds; i++) {
      (void)f.b->SetServeConfig(serveConfig(i), "");
      (void)f.b->ServeConfigETag();
    }
  });
  g.Go("web client", [&] {
    for (int i = 0; i < kRounds / 4; i++) {
      (void)webClientSession(*f.b, **ln);
      // Losing the capability shuts the client down on a tracked task.
      NodeServicesAccess::setWebClientFromCaps(
          *f.b, i % 2 ? set::Set<corvcfg::nodecap::Cap>::Of({corvcfg::nodecap::Cap("disable-web-client")})
                      : set::Set<corvcfg::nodecap::Cap>{});
    }
  });
  g.Go("suggest", [&] {
    for (int i = 0; i < kRounds; i++) (void)f.b->SuggestExitNode();
  });
  g.Go("app connector routes", [&] {
    for (int i = 0; i < kRounds; i++) {
      const auto p = netip::MustParsePrefix("192.0.2." + std::to_string(i % 8) + "/32");
      routes->Publish(i % 2 ? appctype::RouteUpdate{.Unadvertise = std::vector{p}}
                   : appctype::RouteUpdate{.Advertise = std::vector{p}});
    }
  });
  g.Wait();

  // Traffic steering needs no relay report, which this system has none of.
  BackendAccess::setNetMap(*f.b, ExitNetMap(true, {ExitPeer(2, 1), ExitPeer(3, 2)}));
  NodeServicesAccess::setWebClientFromCaps(*f.b, set::Set<corvcfg::nodecap::Cap>{});
  EXPECT_EQ(webClientSession(*f.b, **ln), "HTTP/1.1 204 No Content");
  ASSERT_FALSE(f.b->SetServeConfig(serveConfig(0), ""));
  const ipn::ServeConfigView sc = f.b->ServeConfig();
  ASSERT_TRUE(sc.Valid());
  EXPECT_TRUE(sc.FindTCP(8000).second);
  auto r = f.b->SuggestExitNode();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->ID.empty());
  (void)(*ln)->Close();
}

}  // namespace
}  // namespace halvern::ipnlocal
