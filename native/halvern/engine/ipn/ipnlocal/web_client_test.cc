#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "client/web/web.h"
#include "ipn/ipnlocal/node_services_test_util.h"
#include "ipn/ipnlocal/prefs_test_util.h"
#include "ipn/ipnlocal/web_client_test_util.h"
#include "net/netio/socket.h"

namespace halvern::ipnlocal {

namespace {

using testing::BackendAccess;
using testing::NodeServicesAccess;
using testing::PrefsFixture;
using testing::WebClientAccess;

std::shared_ptr<netmap::NetworkMap> webSelfMap(std::vector<std::string> addrs) {
  corvcfg::Node self = testing::TestNode(9, "self.corvnet.test.", addrs);
  self.MachineAuthorized = true;
  return testing::TestNetMap(std::move(self), {});
}

// GET /ok over c, as a browser at the service address would; the status line.
std::string webClientOK(netio::Conn& c) {
  Result<size_t> w = c.Write(std::string_view("GET /ok HTTP/1.1\r\nHost: 100.100.100.100\r\nConnection: close\r\n\r\n"));
  if (!w.ok()) return w.error().Message();
  std::string got;
  uint8_t buf[512];
  while (got.find("\r\n") == std::string::npos) {
    Result<size_t> n = c.Read(buf);
    if (!n.ok()) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  return got.substr(0, got.find("\r\n"));
}

TEST(WebClientBackend, ParallelConnectionsShareOneServer) {
  PrefsFixture f;
  Result<std::shared_ptr<web::Server>> off = WebClientAccess::getOrInit(*f.b);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().Message(), "web client not enabled for this device");

  NodeServicesAccess::setFlags(*f.b, false, true, false);
  auto ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok());
  std::vector<std::shared_ptr<netio::Conn>> clients;
  std::vector<std::thread> servers;
  for (int i = 0; i < 2; ++i) {
    auto c = netio::DialTCP(Background(), (*ln)->LocalAddr().ip);
    ASSERT_TRUE(c.ok());
    auto s = (*ln)->Accept();
    ASSERT_TRUE(s.ok());
    clients.push_back(*c);
    servers.emplace_back([b = f.b, s = *s] { (void)WebClientAccess::handleConn(*b, s); });
  }
  for (auto& c : clients) EXPECT_EQ(webClientOK(*c), "HTTP/1.1 204 No Content");
  for (auto& c : clients) (void)c->Close();
  for (auto& t : servers) t.join();
  const std::shared_ptr<web::Server> srv = WebClientAccess::server(*f.b);
  ASSERT_TRUE(srv);
  EXPECT_EQ(f.ts.log->Count("webClientGetOrInit: initializing web ui"), 1);
  EXPECT_EQ(WebClientAccess::getOrInit(*f.b).value(), srv);
  (void)(*ln)->Close();
}

TEST(WebClientBackend, ListenersFollowRunWebClientAndCapabilityClosesThem) {
  WebClientAccess::installSlots();
  PrefsFixture f;
  BackendAccess::setNetMap(*f.b, webSelfMap({"127.0.86.1/32"}));
  ipn::Prefs p = ipn::NewPrefs();
  NodeServicesAccess::setFlags(*f.b, false, true, false);
  NodeServicesAccess::setPortsFromPrefs(*f.b, p);
  EXPECT_TRUE(WebClientAccess::listeners(*f.b).empty());
  EXPECT_FALSE(f.b->ShouldInterceptTCPPort(5252));

  NodeServicesAccess::setFlags(*f.b, false, true, true);
  NodeServicesAccess::setPortsFromPrefs(*f.b, p);
  ASSERT_EQ(WebClientAccess::listeners(*f.b),
            (std::vector<netip::AddrPort>{netip::MustParseAddrPort("127.0.86.1:5252")}));

  // A new address adds a listener and keeps the old one.
  BackendAccess::setNetMap(*f.b, webSelfMap({"127.0.86.2/32"}));
  NodeServicesAccess::setPortsFromPrefs(*f.b, p);
  EXPECT_EQ(WebClientAccess::listeners(*f.b).size(), 2u);

  // The listener serves the web client (it may take a moment to listen).
  std::string status;
  for (int i = 0; i < 300 && status.empty(); ++i) {
    auto c = netio::DialTCP(Background(), netip::MustParseAddrPort("127.0.86.1:5252"));
    if (!c.ok()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    status = webClientOK(**c);
    (void)(*c)->Close();
  }
  EXPECT_EQ(status, "HTTP/1.1 204 No Content");
  ASSERT_TRUE(WebClientAccess::server(*f.b));

  NodeServicesAccess::setWebClientFromCaps(
      *f.b, set::Set<corvcfg::nodecap::Cap>::Of({corvcfg::nodecap::Cap("disable-web-client")}));
  // The server leaves the backend before it has shut down and said so.
  for (int i = 0; i < 1000 && (WebClientAccess::server(*f.b) || !WebClientAccess::listeners(*f.b).empty() ||
                               f.ts.log->Count("WebClientShutdown: shut down web ui") == 0);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(WebClientAccess::server(*f.b));
  EXPECT_TRUE(WebClientAccess::listeners(*f.b).empty());
  EXPECT_EQ(f.ts.log->Count("WebClientShutdown: shut down web ui"), 1);
}

}  // namespace
}  // namespace halvern::ipnlocal
