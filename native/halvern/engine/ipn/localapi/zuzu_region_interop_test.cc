// The relay-region check through haproxy in TCP round-robin mode in front of
// two relays: each connection may land on another server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/sprintf.h"
#include "devnet/zuzu/zuzutest/zuzutest.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/net_server_test_util.h"
#include "ipn/localapi/zuzu_region_test_util.h"
#include "net/netio/socket.h"
#include "net/netmon/monitor.h"
#include "net/netns/netns.h"
#include "platform/nstest/nstest.h"

namespace halvern::localapi {
namespace {

// Walks PATH one colon-separated entry at a time and looks for an executable file of that name.
// Empty entries are passed over, and an unset PATH counts as an empty one, so the answer is then
// false.
bool onPath(const std::string& tool) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "";
  for (size_t at = 0; at <= dirs.size();) {
    // The min turns npos into the string's length, so the last entry needs no case of its own. For
    // "/bin:/usr/bin" the entries are [0,4) and [5,13); at then becomes 14, past the size of 13,
    // and the loop ends.
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    if (end > at && access((dirs.substr(at, end - at) + "/" + tool).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// A relay with a key of its own that presents the leaf certificate of
// `first` without the meta certificate: the region's pin holds for both, and
// no fast start names the first relay's key.
struct TwinRelay {
  // The service is started on a reference to this server, so the server is declared first: members
  // are destroyed in reverse order and the service goes before it.
  std::unique_ptr<devzuzu::Server> server;
  std::unique_ptr<devzuzu::Service> service;

  ~TwinRelay() {
    // Closed in the reverse of the start order. The service is still null when StartTwin leaves
    // early because Start failed.
    if (service) service->Close();
    if (server) server->Close();
  }
};

Result<std::unique_ptr<TwinRelay>> StartTwin(const devzuzu::TestRelay& first) {
  const std::string endLeaf = "-----END CERTIFICATE-----\n";
  // The leaf comes first in the chain, so cutting just after the first end marker keeps it and
  // drops whatever follows. The marker's own length is added below so that the PEM block stays
  // whole.
  const size_t at = first.tls.chain_pem.find(endLeaf);
  if (at == std::string::npos) return Error::New("no certificate in the chain");
  HV_ASSIGN_OR_RETURN(tlsconn::KeyPair pair,
                      tlsconn::KeyPair::FromPEM(first.tls.chain_pem.substr(0, at + endLeaf.size()), first.tls.key_pem));
  auto t = std::make_unique<TwinRelay>();
  // The fresh node key is what makes the twin count as another server, although both present the
  // same leaf certificate and TLS key.
  t->server = std::make_unique<devzuzu::Server>(key::NewNode(), devzuzu::ServerOptions{});
  HV_ASSIGN_OR_RETURN(t->service, devzuzu::Service::Start(*t->server,
                                                          {.addr = netip::MustParseAddr("127.0.0.1"),
                                                           .http_port = -1,
                                                           .stun_port = -1,
                                                           .certificate = std::make_shared<tlsconn::KeyPair>(std::move(pair))}));
  return t;
}

TEST(ZUZURegionInterop, LoadBalancerInFrontOfTwoRelays) {
  if (!onPath("haproxy")) GTEST_SKIP() << "haproxy is not installed (scripts/setup installs it)";

  auto first = devzuzu::TestRelay::Start("127.0.0.1");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto twin = StartTwin(**first);
  ASSERT_TRUE(twin.ok()) << twin.error().Message();

  // mkdtemp overwrites the X's in place, so dir has to be a writable string and holds the real
  // directory name afterwards.
  std::string dir = ::testing::TempDir() + "/zuzu-lb-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const uint16_t port = nstest::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  // The stream is a temporary that is flushed and closed at the end of this statement, so haproxy
  // finds a complete file when it starts. TCP mode passes the TLS bytes through, so the client
  // sees the certificate and key of whichever relay it reached.
  std::ofstream(dir + "/haproxy.cfg") << Sprintf(
      "defaults\n"
      "  mode tcp\n"
      "  timeout connect 5s\n"
      "  timeout client 30s\n"
      "  timeout server 30s\n"
      "frontend relays\n"
      "  bind 127.0.0.1:%d\n"
      "  default_backend relays\n"
      "backend relays\n"
      "  balance roundrobin\n"
      "  server one %v\n"
      "  server two %v\n",
      port, (*first)->service->TLSAddr(), (*twin)->service->TLSAddr());
  // With -db haproxy stays in the foreground, so the process held here is the one that serves and
  // Stop ends it.
  auto lb = nstest::Process::Start({"haproxy", "-db", "-f", dir + "/haproxy.cfg"},
                                   {.stdout_path = dir + "/haproxy.log"});
  ASSERT_TRUE(lb.ok()) << lb.error().Message();
  // Up once it accepts; the guard is for a hang only.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const netip::AddrPort front(netip::MustParseAddr("127.0.0.1"), port);
  for (;;) {
    // This probe takes a turn in the rotation too, so nothing below may assume which relay gets
    // the check's first connection.
    auto c = netio::DialTCP(Background(), front);
    if (c.ok()) {
      (void)(*c)->Close();
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "haproxy did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  NetServer s;
  s.t.b->net_mon = netmon::Monitor::NewStatic();
  netns::SetDisableBindConnToInterface(logger::Discard, true);
  // The region is built from the first relay, with its pin and STUN port; only the relay port is
  // pointed at haproxy.
  corvcfg::ZUZURegion region = devzuzu::TestRegion(**first, 1, "lb");
  (*region.Nodes)[0]->ZUZUPort = port;
  (*region.Nodes)[0]->STUNPort = (*first)->service->STUNAddr().port();
  s.t.b->zuzu_map = devzuzu::TestMap({region});

  const ZUZURegionReport rep = DebugRegion(s, "lb");
  SCOPED_TRACE(AllLines(rep));
  EXPECT_TRUE(HasLine(rep.Info, "Successfully established a ZUZU connection with node \"relay.test\""));
  // The 2 counts distinct keys, not connections: there are two relays behind the port however
  // often the check connects.
  EXPECT_TRUE(HasLine(rep.Errors,
                      "Received multiple server public keys (2); is the ZUZU server behind a load balancer?"));
  // haproxy has its log open in dir, so it is stopped before the directory is removed.
  lb->Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvern::localapi
