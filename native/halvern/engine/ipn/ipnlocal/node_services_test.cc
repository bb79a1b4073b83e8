/*
 * Runs a LocalBackend against hand-built network maps and checks what it reports and what it
 * serves: status, WhoIs, pings, WireGuard session states, peer API listeners, TCP handlers and a
 * small information page. Tests create a PrefsFixture, install a map through BackendAccess, then
 * call the backend, using NodeServicesAccess to reach its internals. The network tests use real
 * loopback sockets, and those that need curl skip themselves or leave out checks when it is not
 * installed. Metric gauges and the web client hook are shared by the whole process, so gauges are
 * compared with earlier readings and the hook is installed once.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "corvcfg/capability.h"
#include "hostinfo/hostinfo.h"
#include "ipn/ipnlocal/node_services_test_util.h"
#include "ipn/ipnlocal/prefs_test_util.h"
#include "ipn/peerapi/peerapi.h"
#include "net/httpserve/httpserve.h"
#include "net/httpserve/httpserve_test_util.h"
#include "net/netio/socket.h"
#include "proxymap/proxymap.h"
#include "runtime/task.h"
#include "util/clientmetric/clientmetric.h"
#include "version/version.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::NodeServicesAccess;
using testing::PrefsAccess;
using testing::PrefsFixture;
using testing::TestNetMap;
using testing::TestNode;

// The host name is fixed because the status test expects "host" for peer 2.
corvcfg::HostinfoView servicesHostinfo(std::vector<corvcfg::Service> svcs) {
  corvcfg::Hostinfo hi;
  hi.Hostname = "host";
  hi.OS = "linux";
  hi.Services = std::move(svcs);
  return corvcfg::HostinfoView(std::move(hi));
}

corvcfg::UserProfileView userProfile(int64_t id, std::string login) {
  corvcfg::UserProfile up;
  up.ID = corvcfg::UserID(id);
  up.LoginName = std::move(login);
  return corvcfg::UserProfileView(std::move(up));
}

// Self at 100.64.0.1 and fd7a:115c:a1e0::1 with two capabilities; peer 2
// announcing "peerapi6" only and serving a subnet; peer 3 expired and owned
// by a user without profile.
std::shared_ptr<netmap::NetworkMap> servicesNetMap() {
  corvcfg::Node self = TestNode(1, "self.corvnet.test.", {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"});
  self.MachineAuthorized = true;
  self.User = corvcfg::UserID(10);
  // Given with "z-cap" first, while the status test expects the names in sorted order.
  self.CapMap = corvcfg::NodeCapMap{{corvcfg::nodecap::Cap("z-cap"), {}}, {corvcfg::nodecap::Cap("a-cap"), {}}};
  corvcfg::Node two = TestNode(2, "two.corvnet.test.", {"100.64.0.2/32", "fd7a:115c:a1e0::2/128", "10.9.0.0/24"});
  two.User = corvcfg::UserID(20);
  two.PrimaryRoutes = testing::TestPrefixes({"10.9.0.0/24"});
  // Port 0 stands for no IPv4 peer API, so the node must get a URL for its IPv6 address only.
  two.Hostinfo = servicesHostinfo({{corvcfg::ServiceProto("peerapi4"), 0, {}}, {corvcfg::ServiceProto("peerapi6"), 4242, {}}});
  corvcfg::Node three = TestNode(3, "three.corvnet.test.", {"100.64.0.3/32"});
  // User 99 is left out of the profiles below, which is what makes WhoIs by address fail for this
  // node.
  three.User = corvcfg::UserID(99);
  three.Expired = true;
  three.Hostinfo = servicesHostinfo({{corvcfg::ServiceProto("peerapi4"), 4243, {}}});
  auto nm = TestNetMap(std::move(self), {std::move(two), std::move(three)});
  nm->UserProfiles = std::map<corvcfg::UserID, corvcfg::UserProfileView>{
      {corvcfg::UserID(10), userProfile(10, "me@example.com")},
      {corvcfg::UserID(20), userProfile(20, "two@example.com")}};
  return nm;
}

// Collects one status snapshot. Without wantPeers the peer table stays empty or unset, which the
// status test checks at its end.
std::shared_ptr<ipnstate::Status> statusOf(LocalBackend& b, bool wantPeers) {
  ipnstate::StatusBuilder sb;
  sb.WantPeers = wantPeers;
  b.UpdateStatus(sb);
  return sb.Status();
}

TEST(Status, WithoutMapHasTheBasics) {
  PrefsFixture f;
  // Peers are asked for, but with no map there are none to list, and the node is described from
  // the host alone.
  const auto st = statusOf(*f.b, true);
  EXPECT_EQ(st->Version, version::Long());
  EXPECT_EQ(st->BackendState, "NoState");
  EXPECT_TRUE(st->TUN);
  ASSERT_TRUE(st->Self);
  EXPECT_EQ(st->Self->OS, "linux");
  EXPECT_EQ(st->Self->HostName, hostinfo::Hostname());
  EXPECT_FALSE(st->Self->InNetworkMap);
  // An unset list and an empty one are both accepted as "no addresses".
  EXPECT_TRUE(!st->CorvaneIPs || st->CorvaneIPs->empty());
  EXPECT_TRUE(!st->Peer || st->Peer->empty());
  EXPECT_FALSE(st->CurrentCorvnet);
}

TEST(Status, WithMapDescribesSelfAndPeers) {
  PrefsFixture f;
  ipn::Prefs p = ipn::NewPrefs();
  p.RouteAll = false;
  PrefsAccess::setPrefs(*f.b, p);
  BackendAccess::setNetMap(*f.b, servicesNetMap());
  const auto st = statusOf(*f.b, true);

  EXPECT_EQ(*st->CorvaneIPs, (std::vector<netip::Addr>{netip::MustParseAddr("100.64.0.1"),
                                                       netip::MustParseAddr("fd7a:115c:a1e0::1")}));
  ASSERT_TRUE(st->Self && st->Self->Capabilities);
  // The deprecation marker comes first, followed by the capabilities sorted by name.
  EXPECT_EQ(*st->Self->Capabilities,
            (std::vector<corvcfg::nodecap::Cap>{corvcfg::nodecap::Cap(corvcfg::CapabilityName("deprecated-use-capmap")),
                                                corvcfg::nodecap::Cap("a-cap"), corvcfg::nodecap::Cap("z-cap")}));
  EXPECT_TRUE(st->Self->InNetworkMap);
  EXPECT_EQ(st->Self->DNSName, "self.corvnet.test.");
  ASSERT_TRUE(st->Health && !st->Health->empty());
  // Only the last message is compared, since other health messages may come before it.
  EXPECT_EQ(st->Health->back(), "Some peers are advertising routes but --accept-routes is false");

  ASSERT_TRUE(st->Peer);
  const auto it = st->Peer->find(testing::TestNodeKey(2));
  ASSERT_NE(it, st->Peer->end());
  const ipnstate::PeerStatus& two = *it->second;
  // The subnet prefix is not a single mesh host.
  EXPECT_EQ(*two.CorvaneIPs, (std::vector<netip::Addr>{netip::MustParseAddr("100.64.0.2"),
                                                      netip::MustParseAddr("fd7a:115c:a1e0::2")}));
  // The IPv6 address is bracketed and joined with the announced port 4242. There is no IPv4 entry
  // because that service was announced with port 0.
  EXPECT_EQ(*two.PeerAPIURL, std::vector<std::string>{"http://[fd7a:115c:a1e0::2]:4242"});
  EXPECT_TRUE(two.Online);
  EXPECT_EQ(two.HostName, "host");
  ASSERT_TRUE(st->User);
  // The status carries the profile of peer 2's owner as well, so user IDs can be resolved from it.
  EXPECT_EQ(st->User->count(corvcfg::UserID(20)), 1u);

  // Accepting routes drops the warning.
  p.RouteAll = true;
  PrefsAccess::setPrefs(*f.b, p);
  const auto st2 = statusOf(*f.b, false);
  // Other health messages may remain, so the check only demands that this warning is no longer the
  // last one.
  EXPECT_TRUE(!st2->Health || st2->Health->empty() ||
              st2->Health->back() != "Some peers are advertising routes but --accept-routes is false");
  EXPECT_TRUE(!st2->Peer || st2->Peer->empty());
}

TEST(WhoIs, MappedAddressesProxyMapAndMissingProfiles) {
  PrefsFixture f;
  BackendAccess::setNetMap(*f.b, servicesNetMap());

  auto r = f.b->WhoIs("tcp", netip::MustParseAddrPort("[::ffff:100.64.0.2]:80"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->node->ID, corvcfg::NodeID(2));
  EXPECT_EQ(r->profile->LoginName, "two@example.com");

  // Not a mesh address: the proxy map names the mesh address behind a
  // local proxy's port; with no protocol "tcp" is tried, then "udp".
  const auto local = netip::MustParseAddrPort("127.0.0.1:5555");
  // Nothing is registered for this port yet, so a loopback address has no owner.
  EXPECT_FALSE(f.b->WhoIs("", local));
  // The call returns an error value, so false means the registration succeeded.
  ASSERT_FALSE(f.ts.sys->ProxyMapper()->RegisterIPPortIdentity("udp", local, netip::MustParseAddr("100.64.0.2")));
  r = f.b->WhoIs("", local);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->node->ID, corvcfg::NodeID(2));
  // The entry was registered for "udp", and an explicit "tcp" must not fall through to it.
  EXPECT_FALSE(f.b->WhoIs("tcp", local));

  // Node 3's user has no profile.
  EXPECT_FALSE(f.b->WhoIs("tcp", netip::MustParseAddrPort("100.64.0.3:1")));
  auto k = f.b->WhoIsNodeKey(testing::TestNodeKey(3));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->node->ID, corvcfg::NodeID(3));
  EXPECT_TRUE(k->profile->LoginName.empty());
  EXPECT_FALSE(f.b->WhoIsNodeKey(testing::TestNodeKey(77)));
}

// An HTTP server on addr answering every request with code.
struct StatusServer {
  // The addresses passed in use port 0, so the system picks a free port, which is read back from
  // the listener.
  StatusServer(const char* addr, int code) {
    auto ln = netio::ListenTCP(netip::MustParseAddrPort(addr));
    // If listening fails, port stays 0 and srv stays null. Callers test the port to see whether
    // the server is up.
    if (!ln.ok()) return;
    port = (*ln)->LocalAddr().ip.port();
    srv = std::make_unique<httpserve::Server>(*ln, [code](httpapi::ResponseWriter& w, const httpapi::Request&) {
      w.WriteHeader(code);
    });
  }
  uint16_t port = 0;
  std::unique_ptr<httpserve::Server> srv;
};

TEST(Ping, PeerAPIPingsReportInTheResult) {
  // The second loopback address cannot be bound on every system, in which case the whole test is
  // skipped. A missing IPv6 loopback only leaves out the last part.
  StatusServer notFound("127.0.0.2:0", 404);
  if (notFound.port == 0) GTEST_SKIP() << "cannot listen on 127.0.0.2";
  StatusServer ok6("[::1]:0", 200);
  PrefsFixture f;
  auto nm = servicesNetMap();
  // Works on a copy of the peer list and puts it back as a whole before the map is handed to the
  // backend.
  std::vector<corvcfg::NodeView> peers = *nm->Peers;
  corvcfg::Node four = TestNode(4, "four.corvnet.test.", {"127.0.0.2/32"});
  four.Hostinfo = servicesHostinfo({{corvcfg::ServiceProto("peerapi4"), notFound.port, {}}});
  peers.emplace_back(std::move(four));
  corvcfg::Node five = TestNode(5, "five.corvnet.test.", {"::1/128"});
  five.Hostinfo = servicesHostinfo({{corvcfg::ServiceProto("peerapi6"), ok6.port, {}}});
  peers.emplace_back(std::move(five));
  nm->Peers = peers;
  BackendAccess::setNetMap(*f.b, nm);
  const corvcfg::PingType peerapi("peerapi");

  // Problems with the peer are reported in Err while the call itself succeeds. The expired key is
  // noticed before the peer is described, so the name and URL stay empty.
  auto r = f.b->Ping(Background(), netip::MustParseAddr("100.64.0.3"), peerapi, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Err, "peer's node key has expired");
  EXPECT_EQ(r->IP, "100.64.0.3");
  EXPECT_EQ(r->NodeIP, "100.64.0.3");
  EXPECT_TRUE(r->NodeName.empty());
  EXPECT_TRUE(r->PeerAPIURL.empty());

  r = f.b->Ping(Background(), netip::MustParseAddr("127.0.0.2"), peerapi, 0);
  ASSERT_TRUE(r.ok());
  // The server was reached but answered 404, and the status line becomes the error text.
  EXPECT_EQ(r->Err, "HTTP status 404 Not Found");

  r = f.b->Ping(Background(), netip::MustParseAddr("100.64.0.99"), peerapi, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Err, "no peer found with Corvane IP 100.64.0.99");

  if (ok6.port != 0) {
    r = f.b->Ping(Background(), netip::MustParseAddr("::1"), peerapi, 0);
    ASSERT_TRUE(r.ok());
    // A 200 answer leaves Err empty and fills in the URL used and the node's name.
    EXPECT_EQ(r->Err, "");
    EXPECT_EQ(r->PeerAPIURL, Sprintf("http://[::1]:%d", ok6.port));
    EXPECT_EQ(r->NodeName, "five.corvnet.test.");
  }
}

TEST(Ping, EngineKindsAnswerAndUnknownKindsEndWithTheContext) {
  PrefsFixture f;
  // The engine answers this kind, so a background context without a deadline is enough.
  auto r = f.b->Ping(Background(), netip::MustParseAddr("100.64.0.2"), corvcfg::PingType("disco"), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->IP, "100.64.0.2");
  // Nothing answers an unknown kind, so the call returns only when its context ends. The 50 ms
  // limit keeps the test short, and the error returned must be the context's own.
  auto [ctx, cancel] = WithTimeout(Background(), 50 * kMillisecond);
  r = f.b->Ping(ctx, netip::MustParseAddr("100.64.0.2"), corvcfg::PingType("bogus"), 0);
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ctx.Err()));
}

// Reads the gauge of one session state by its full name. A failure gives -1, which cannot satisfy
// the "+ 1" comparisons because the readings before and after would be equal.
int64_t wgGauge(const char* state) {
  auto m = clientmetric::Default().GetOrCreate(std::string("localbackend_peer_wireguard_state_") + state,
                                               clientmetric::Type::kGauge);
  return m.ok() ? (*m)->Value() : -1;
}

TEST(PeerWireGuardState, ReportsAreDedupedCountedAndRemoved) {
  PrefsFixture f;
  BackendAccess::setNetMap(*f.b, servicesNetMap());
  // Discards the notifications caused by installing the map, so counting starts at zero.
  f.ClearNotes();
  // Starting values, because the registry is shared with the rest of the process and need not be
  // at zero.
  const int64_t hs = wgGauge("handshake"), est = wgGauge("established");
  // Counts only the notifications that carry a peer state, ignoring the other kinds.
  auto stateNotes = [&] {
    int n = 0;
    for (const auto& x : f.Notes()) n += bool(x.PeerState);
    return n;
  };
  const key::NodePublic k2 = testing::TestNodeKey(2);
  using S = wgengine::PeerWireGuardState;
  // Three reports make a single notification: "none" for a peer without a recorded state changes
  // nothing, and the second handshake repeats the first.
  f.ts.engine->ReportPeerState(k2, S::kNone);
  f.ts.engine->ReportPeerState(k2, S::kHandshake);
  f.ts.engine->ReportPeerState(k2, S::kHandshake);
  // Reports are handled asynchronously, so they must be drained before notes, gauges or states are
  // read.
  NodeServicesAccess::drainWGStates(*f.b);
  EXPECT_EQ(stateNotes(), 1);
  EXPECT_EQ(wgGauge("handshake"), hs + 1);
  f.ts.engine->ReportPeerState(k2, S::kEstablished);
  NodeServicesAccess::drainWGStates(*f.b);
  // A transition moves the peer from one gauge to the other: handshake falls back to its starting
  // value and established rises by one.
  EXPECT_EQ(wgGauge("handshake"), hs);
  EXPECT_EQ(wgGauge("established"), est + 1);
  EXPECT_EQ(NodeServicesAccess::wgStates(*f.b).size(), 1u);

  // Returning to "none" is announced, the third notification after handshake and established, and
  // it also removes the peer's entry, so the table holds only peers with a session state.
  f.ts.engine->ReportPeerState(k2, S::kNone);
  NodeServicesAccess::drainWGStates(*f.b);
  EXPECT_EQ(stateNotes(), 3);
  const auto last = f.Notes().back();
  ASSERT_TRUE(last.PeerState);
  // Keyed by the peer's stable ID, although the engine reports by node key.
  EXPECT_EQ(last.PeerState->at(corvcfg::StableNodeID("stable-2")).PeerWireGuardState, ipn::PeerWireGuardStateNone);
  EXPECT_TRUE(NodeServicesAccess::wgStates(*f.b).empty());
  EXPECT_EQ(wgGauge("established"), est);

  // No node in the map has this key, so the report is logged as unexpected.
  f.ts.engine->ReportPeerState(testing::TestNodeKey(77), S::kHandshake);
  NodeServicesAccess::drainWGStates(*f.b);
  EXPECT_EQ(f.ts.log->Count("[unexpected] WireGuard session state for unknown peer"), 1);
}

// Self on loopback addresses, so the listeners really listen.
std::shared_ptr<netmap::NetworkMap> loopbackSelfMap(std::vector<std::string> addrs) {
  corvcfg::Node self = TestNode(1, "self.corvnet.test.", addrs, {"10.5.0.0/24"});
  self.MachineAuthorized = true;
  return TestNetMap(std::move(self), {});
}

TEST(PeerAPIListeners, FollowTheAddressesAndServe) {
  PrefsFixture f;
  BackendAccess::setNetMap(*f.b, loopbackSelfMap({"127.0.0.1/32", "::1/128"}));
  NodeServicesAccess::initPeerAPIListener(*f.b);
  const auto ls = NodeServicesAccess::listeners(*f.b);
  // One listener for each address, in the order of the map, so index 0 is IPv4 and index 1 IPv6.
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(ls[0].url, Sprintf("http://127.0.0.1:%d", ls[0].port));
  EXPECT_EQ(ls[1].url, Sprintf("http://[::1]:%d", ls[1].port));
  // Both listeners hold a real socket, which the curl request and the idle client below depend on.
  EXPECT_TRUE(ls[0].ownSocket && ls[1].ownSocket);
  EXPECT_EQ(f.b->GetPeerAPIPort(netip::MustParseAddr("127.0.0.1")), (std::pair<uint16_t, bool>{ls[0].port, true}));

  // The same map again keeps them.
  NodeServicesAccess::initPeerAPIListener(*f.b);
  // The log line shows that the existing listeners were recognized, and the unchanged port that
  // they were not closed and reopened.
  EXPECT_EQ(f.ts.log->Count("initPeerAPIListener: 2 netmap addresses match existing listeners"), 1);
  EXPECT_EQ(NodeServicesAccess::listeners(*f.b)[0].port, ls[0].port);

  // The status lists them; a peer connecting through the userspace stack
  // reaches the same server.
  const auto st = statusOf(*f.b, false);
  EXPECT_EQ(*st->Self->PeerAPIURL, (std::vector<std::string>{ls[0].url, ls[1].url}));
  const auto src = netip::MustParseAddrPort("100.64.0.9:40000");
  const auto dst = netip::AddrPort(netip::MustParseAddr("127.0.0.1"), ls[0].port);
  EXPECT_TRUE(f.b->TCPHandlerForDst(src, dst).first);
  if (httpserve::HaveCurl()) {
    // Loopback is no peer of this map: the connection is dropped unanswered.
    const auto reply = httpserve::Curl(netio::Addr{"tcp", dst, ""}, "/");
    // Code 0 means curl received no HTTP answer at all.
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(f.ts.log->Count("peerapi: unknown peer 127.0.0.1:"), 1);
  }

  // A client that never sends a request is cut off when the listeners
  // close, so no serving task outlives them.
  auto idle = netio::DialTCP(Background(), dst);
  ASSERT_TRUE(idle.ok());
  NodeServicesAccess::closePeerAPIListeners(*f.b);
  std::vector<uint8_t> buf(16);
  (void)(*idle)->SetReadDeadline(Time::Now().Add(30 * kSecond));
  auto n = (*idle)->Read(buf);
  // Either a read error or the end of the stream proves that the server hung up.
  EXPECT_TRUE(!n.ok() || *n == 0);
  // A timeout would mean that the connection was still open after 30 seconds, so that one error is
  // not accepted.
  EXPECT_FALSE(!n.ok() && Is(n.error(), netio::ErrTimeout()));
  // Closing also has to undo the port mapping, the TCP handler and the port lookup, otherwise
  // connections would still be directed to a server that is gone.
  EXPECT_FALSE(NodeServicesAccess::havePortMap(*f.b));
  EXPECT_FALSE(f.b->TCPHandlerForDst(src, dst).first);
  EXPECT_FALSE(f.b->GetPeerAPIPort(netip::MustParseAddr("127.0.0.1")).second);
}

// A peer of the map reaches the peer API from its own address and is known
// by it, over either protocol.
TEST(PeerAPIListeners, KnownPeerGetsTheHelloPage) {
  if (!httpserve::HaveCurl()) GTEST_SKIP() << "curl is not installed";
  PrefsFixture f;
  corvcfg::Node self = TestNode(1, "self.corvnet.test.", {"127.0.0.1/32"});
  self.User = 7;
  self.MachineAuthorized = true;
  corvcfg::Node peer = TestNode(2, "laptop.corvnet.test.", {"127.0.0.2/32"});
  // Both nodes belong to user 7, which is why the page greets the visitor as the owner.
  peer.User = 7;
  peer.ComputedName = "laptop";
  auto nm = TestNetMap(std::move(self), {std::move(peer)});
  corvcfg::UserProfile up;
  up.ID = 7;
  up.DisplayName = "Ann";
  nm->UserProfiles.emplace()[up.ID] = corvcfg::UserProfileView(up);
  BackendAccess::setNetMap(*f.b, nm);
  NodeServicesAccess::initPeerAPIListener(*f.b);
  const auto ls = NodeServicesAccess::listeners(*f.b);
  // The node has one address here, so there is one listener.
  ASSERT_EQ(ls.size(), 1u);
  const netio::Addr at{"tcp", netip::AddrPort(netip::MustParseAddr("127.0.0.1"), ls[0].port), ""};
  for (const char* proto : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(proto);
    const auto reply = httpserve::Curl(at, "/", {"--interface", "127.0.0.2", proto});
    // The helper reads the code from an HTTP/1.1 status line only.
    if (std::string_view(proto) == "--http1.1") {
      EXPECT_EQ(reply.code, 200);
    }
    // Checked for both protocols, so the HTTP/2 pass still proves that the page was delivered
    // although its status code is not compared.
    EXPECT_NE(reply.body.find("<h1>Hello, Ann (127.0.0.2)</h1>"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("Your device is laptop."), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("<p>You are the owner of this node."), std::string::npos) << reply.body;
  }
  // A refusal counts on the counter the backend published at start-up.
  const auto refused = httpserve::Curl(at, "/", {"--interface", "127.0.0.2", "-H", "Referer: http://x/"});
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(f.ts.log->Count("peerapi: invalid request from 127.0.0.2:"), 1);
  NodeServicesAccess::closePeerAPIListeners(*f.b);
}

// Two entries for the same service are not an error: 2000 replaces 1000. The second number is the
// IPv6 port, 0 because none was announced, and an empty node view gives 0 for both.
TEST(PeerAPIListeners, AnnouncedPortsLaterEntryWins) {
  corvcfg::Node n = TestNode(2, "two.", {"100.64.0.2/32"});
  n.Hostinfo = servicesHostinfo({{corvcfg::ServiceProto("peerapi4"), 1000, {}},
                                 {corvcfg::ServiceProto("peerapi4"), 2000, {}}});
  EXPECT_EQ(peerapi::PeerAPIPorts(corvcfg::NodeView(std::move(n))), (std::pair<uint16_t, uint16_t>{2000, 0}));
  EXPECT_EQ(peerapi::PeerAPIPorts(corvcfg::NodeView()), (std::pair<uint16_t, uint16_t>{0, 0}));
}

// A web client that only says it was called, set once for the program.
void installTestWebClient() {
  static std::once_flag once;
  std::call_once(once, [] {
    hookHandleWebClientConn.Set([](LocalBackend&, std::shared_ptr<netio::Conn> c) {
      (void)c->Write(std::string_view("webclient"));
      return c->Close();
    });
  });
}

TEST(TCPHandlers, TableOfDestinations) {
  // Must come before the table runs, since some of its rows expect a handler for the web client
  // port.
  installTestWebClient();
  PrefsFixture f;
  BackendAccess::setNetMap(*f.b, loopbackSelfMap({"100.64.0.1/32"}));
  const auto src = netip::MustParseAddrPort("100.64.0.9:40000");
  struct Case {
    const char* dst;
    bool ssh, web, expose;
    bool want;
    // Number of socket options expected along with the handler; only the accepted SSH row has one.
    size_t opts = 0;
  };
  const Case cases[] = {
      {"100.100.100.100:80", false, false, false, true},
      {"[fd7a:115c:a1e0::53]:80", false, true, false, true},
      {"100.100.100.100:8080", false, false, false, true},
      {"100.100.100.100:443", false, false, false, false},
      {"100.64.0.1:22", true, false, false, true, 1},
      {"100.64.0.1:22", false, false, false, false},
      {"100.64.0.1:5252", false, true, false, false},
      {"100.64.0.1:5252", false, false, true, false},
      {"100.64.0.1:5252", false, true, true, true},
      {"10.5.0.1:22", true, false, false, false},
  };
  for (const Case& c : cases) {
    // Sets all three flags for every row, so no row depends on the one before it.
    NodeServicesAccess::setFlags(*f.b, c.ssh, c.web, c.expose);
    const auto [h, opts] = f.b->TCPHandlerForDst(src, netip::MustParseAddrPort(c.dst));
    EXPECT_EQ(bool(h), c.want) << c.dst << " ssh=" << c.ssh << " web=" << c.web << " expose=" << c.expose;
    EXPECT_EQ(opts.size(), c.opts) << c.dst;
  }
  EXPECT_TRUE(NodeServicesAccess::isLocalIP(*f.b, netip::MustParseAddr("100.64.0.1")));
  EXPECT_FALSE(NodeServicesAccess::isLocalIP(*f.b, netip::MustParseAddr("10.5.0.1")));
}

TEST(TCPHandlers, SSHWithoutServerAndPortsFromPrefs) {
  PrefsFixture f;
  BackendAccess::setNetMap(*f.b, loopbackSelfMap({"100.64.0.1/32"}));
  NodeServicesAccess::setFlags(*f.b, true, true, true);
  ipn::Prefs p = ipn::NewPrefs();
  p.RunSSH = true;
  // Port interception is worked out in this call, so it has to be repeated after each change of
  // the preferences or flags.
  NodeServicesAccess::setPortsFromPrefs(*f.b, p);
  EXPECT_TRUE(f.b->ShouldInterceptTCPPort(22));
  EXPECT_TRUE(f.b->ShouldInterceptTCPPort(5252));
  EXPECT_FALSE(f.b->ShouldInterceptTCPPort(80));
  p.RunSSH = false;
  // The ssh flag stays on while RunSSH is off, which shows that intercepting port 22 follows the
  // preference. Port 5252 drops out because expose is now off.
  NodeServicesAccess::setFlags(*f.b, true, true, false);
  NodeServicesAccess::setPortsFromPrefs(*f.b, p);
  EXPECT_FALSE(f.b->ShouldInterceptTCPPort(22));
  EXPECT_FALSE(f.b->ShouldInterceptTCPPort(5252));

  // The SSH handler has no server to hand the connection to.
  auto [handler, opts] = f.b->TCPHandlerForDst(netip::MustParseAddrPort("100.64.0.9:1"),
                                               netip::MustParseAddrPort("100.64.0.1:22"));
  // A handler is still offered, because this choice looks at the ssh flag left on above and not at
  // the intercepted ports.
  ASSERT_TRUE(handler);
  // The handler needs a real connection, so a loopback listener and client supply a connected
  // pair.
  auto ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok());
  auto client = netio::DialTCP(Background(), (*ln)->LocalAddr().ip);
  ASSERT_TRUE(client.ok());
  auto server = (*ln)->Accept();
  ASSERT_TRUE(server.ok());
  // The point is that the call returns even though there is no SSH server.
  handler(*server);
  (void)(*server)->Close();
  (void)(*client)->Close();

  // The web client is allowed by default, and only the presence of the "disable-web-client"
  // capability turns it off.
  NodeServicesAccess::setWebClientFromCaps(*f.b, set::Set<corvcfg::nodecap::Cap>{});
  EXPECT_TRUE(NodeServicesAccess::webClientAllowed(*f.b));
  NodeServicesAccess::setWebClientFromCaps(
      *f.b, set::Set<corvcfg::nodecap::Cap>::Of({corvcfg::nodecap::Cap("disable-web-client")}));
  EXPECT_FALSE(NodeServicesAccess::webClientAllowed(*f.b));
}

// curl against the information page served on a loopback listener.
TEST(Quad100Page, AnswersCurl) {
  if (!httpserve::HaveCurl()) GTEST_SKIP() << "curl is not installed";
  PrefsFixture f;
  BackendAccess::setNetMap(*f.b, loopbackSelfMap({"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}));
  auto ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok());
  const netio::Addr addr = (*ln)->LocalAddr();
  // Serves connections one after another in a separate task, since curl blocks the test until it
  // has its answer. The task holds its own copies of the listener and backend pointers and ends
  // when Accept fails.
  Task acceptor = Go("quad100-accept", [l = *ln, b = f.b] {
    for (;;) {
      auto c = l->Accept();
      if (!c.ok()) return;
      (void)b->HandleQuad100Port80Conn(*c);
    }
  });

  // The page answers no POST, but even the refusal has to carry the framing header.
  auto r = httpserve::Curl(addr, "/", {"-X", "POST"});
  EXPECT_EQ(r.code, 405);
  EXPECT_EQ(r.Header("x-frame-options"), "DENY");
  // A Host header that does not name the service is refused with 400.
  r = httpserve::Curl(addr, "/", {"-H", "Host: example.com"});
  EXPECT_EQ(r.code, 400);
  // The bracketed IPv6 service address is an accepted Host value, although the connection itself
  // arrives on loopback.
  r = httpserve::Curl(addr, "/", {"-H", "Host: [fd7a:115c:a1e0::53]"});
  EXPECT_EQ(r.code, 200);
  // The whole body is compared, so the addresses must appear in the order of the map.
  EXPECT_EQ(r.body,
            "<h1>Corvane</h1>\n<p>Local addresses:</p><ul>\n<li>100.64.0.1</li>\n<li>fd7a:115c:a1e0::1</li>\n</ul>\n");
  EXPECT_EQ(r.Header("x-frame-options"), "DENY");
  EXPECT_EQ(r.Header("content-security-policy"), "default-src 'self';");

  (void)(*ln)->Close();
  // Works only after the listener is closed: that makes the pending Accept fail and ends the loop,
  // while joining earlier would wait forever.
  acceptor.Join();
}

}  // namespace
}  // namespace halvern::ipnlocal
