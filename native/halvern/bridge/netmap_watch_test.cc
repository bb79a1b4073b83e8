#include <gtest/gtest.h>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"

namespace halvern::bridge {
namespace {

using bridgetest::BridgeFixture;
using bridgetest::FakeMeshServer;
using bridgetest::WaitUntil;
using nlohmann::json;

key::NodePublic KeyOf(uint8_t b) {
  std::array<uint8_t, 32> raw{};
  raw[0] = b;
  return key::NodePublicFromRaw32(raw);
}

std::vector<netip::Prefix> Prefixes(std::initializer_list<std::string_view> texts) {
  std::vector<netip::Prefix> out;
  for (auto t : texts) out.push_back(netip::MustParsePrefix(t));
  return out;
}

std::vector<netip::Addr> Addrs(std::initializer_list<std::string_view> texts) {
  std::vector<netip::Addr> out;
  for (auto t : texts) out.push_back(netip::MustParseAddr(t));
  return out;
}

// Self of user 10, two peers of that user (one direct, one relayed) and one
// peer of user 20.
ipnstate::Status TwoUserStatus() {
  ipnstate::Status st;
  st.BackendState = "Running";
  ipnstate::PeerStatus self;
  self.ID = corvcfg::StableNodeID("nSELF");
  self.HostName = "me";
  self.DNSName = "me.corv.example.";
  self.OS = "linux";
  self.UserID = corvcfg::UserID(10);
  self.CorvaneIPs = Addrs({"100.64.0.1", "fd7a:115c:a1e0::1"});
  self.Relay = "fra";
  self.RxBytes = 7;
  self.TxBytes = 9;
  st.Self = self;
  st.User.emplace();
  corvcfg::UserProfile alice;
  alice.LoginName = "alice@example.com";
  (*st.User)[corvcfg::UserID(10)] = alice;
  corvcfg::UserProfile bob;
  bob.LoginName = "bob@example.com";
  (*st.User)[corvcfg::UserID(20)] = bob;

  ipnstate::PeerStatus a;
  a.ID = corvcfg::StableNodeID("nALPHA");
  a.NodeID = corvcfg::NodeID(1);
  a.HostName = "alpha";
  a.OS = "linux";
  a.Online = true;
  a.UserID = corvcfg::UserID(10);
  a.CorvaneIPs = Addrs({"100.64.0.2", "fd7a:115c:a1e0::2", "100.64.0.22"});
  a.DNSName = "alpha.corv.example.";
  a.CurAddr = "192.0.2.1:41641";
  a.Relay = "fra";
  a.RxBytes = 5;
  a.ExitNodeOption = true;
  a.Created = Time::Unix(1700000000, 500000000);
  a.KeyExpiry = Time::Unix(1800000000, 0);
  a.Tags = views::Slice<std::string>(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"tag:server"}));
  a.PrimaryRoutes = views::Slice<netip::Prefix>(std::make_shared<const std::vector<netip::Prefix>>(Prefixes({"10.0.0.0/24"})));

  ipnstate::PeerStatus b;
  b.ID = corvcfg::StableNodeID("nBETA");
  b.NodeID = corvcfg::NodeID(2);
  b.HostName = "beta";
  b.OS = "macOS";
  b.UserID = corvcfg::UserID(10);
  b.CorvaneIPs = Addrs({"100.64.0.3"});
  b.Relay = "nyc";
  b.TxBytes = 11;

  ipnstate::PeerStatus c;
  c.ID = corvcfg::StableNodeID("nBOB");
  c.NodeID = corvcfg::NodeID(3);
  c.HostName = "bobs";
  c.UserID = corvcfg::UserID(20);

  st.Peer.emplace();
  (*st.Peer)[KeyOf(1)] = a;
  (*st.Peer)[KeyOf(2)] = b;
  (*st.Peer)[KeyOf(3)] = c;
  return st;
}

corvcfg::Node NodeRecord(int64_t id, std::string stable, std::vector<netip::Prefix> addrs,
                         std::vector<netip::Prefix> allowed) {
  corvcfg::Node n;
  n.ID = corvcfg::NodeID(id);
  n.StableID = corvcfg::StableNodeID(std::move(stable));
  n.Name = n.StableID.str() + ".corv.example.";
  n.Addresses = std::move(addrs);
  n.AllowedIPs = std::move(allowed);
  return n;
}

// Alpha offers exit and a subnet and has its own key expiry (the status's
// wins); beta is authorised, has a MAC, only its own address, and its key
// expiry only in the record.
std::map<int64_t, corvcfg::Node> Records() {
  std::map<int64_t, corvcfg::Node> m;
  corvcfg::Node a = NodeRecord(1, "nALPHA", Prefixes({"100.64.0.2/32", "fd7a:115c:a1e0::2/128"}),
                               Prefixes({"100.64.0.2/32", "fd7a:115c:a1e0::2/128", "10.0.0.0/24", "0.0.0.0/0", "::/0"}));
  a.KeyExpiry = Time::Unix(1900000000, 0);
  corvcfg::Node b = NodeRecord(2, "nBETA", Prefixes({"100.64.0.3/32"}), Prefixes({"100.64.0.3/32"}));
  b.MachineAuthorized = true;
  b.KeyExpiry = Time::Unix(1850000000, 0);
  corvcfg::Hostinfo hi;
  hi.WoLMACs = std::vector<std::string>{"aa:bb:cc:dd:ee:ff"};
  b.Hostinfo = corvcfg::HostinfoView(hi);
  m[1] = a;
  m[2] = b;
  return m;
}

// Pushes n and waits until the bridge has applied it (its emit).
void Apply(BridgeFixture& f, FakeMeshServer& srv, ipn::Notify n) {
  const int64_t seq = json::parse(f.b->Status())["eventSeq"];
  srv.Push(std::move(n));
  ASSERT_TRUE(WaitUntil([&] { return json::parse(f.b->Status())["eventSeq"].get<int64_t>() > seq; }));
}

nlohmann::ordered_json ByID(const std::string& peers, const std::string& id) {
  for (const nlohmann::ordered_json& p : nlohmann::ordered_json::parse(peers)) {
    if (p["id"] == id) return p;
  }
  return nullptr;
}

TEST(BridgePeers, GoldenDocumentsBeforeAndAfterTheRecordFetch) {
  BridgeFixture f;
  EXPECT_EQ(f.b->Peers(), "[]");
  EXPECT_EQ(f.b->SelfStatus(), "{}");
  auto srv = f.UpAndRunning();
  srv->Api([](bridgetest::FakeApi& a) { a.status = TwoUserStatus(); });

  // Seeded from the initial status; every record fetch fails.
  ipn::Notify seed;
  seed.InitialStatus = std::make_shared<const ipnstate::Status>(TwoUserStatus());
  Apply(f, *srv, seed);
  EXPECT_EQ(srv->Api([](bridgetest::FakeApi& a) { return a.fetched; }), (std::vector<int64_t>{1, 2, 3}));
  std::string peers = f.b->Peers();
  EXPECT_EQ(json::parse(peers).size(), 2u) << peers;
  EXPECT_TRUE(ByID(peers, "nBOB").is_null());
  EXPECT_EQ(ByID(peers, "nALPHA").dump(),
            R"({"id":"nALPHA","hostname":"alpha","os":"linux","online":true,"ipv4":"100.64.0.22",)"
            R"("ipv6":"fd7a:115c:a1e0::2","fqdn":"alpha.corv.example","rxBytes":5,"exitNodeOption":true,)"
            R"("lastSeen":"0001-01-01T00:00:00Z","userID":10,"userName":"alice@example.com",)"
            R"("created":"2023-11-14T22:13:20.5Z","keyExpiry":"2027-01-15T08:00:00Z","forcedTags":["tag:server"],)"
            R"("primaryRoutes":["10.0.0.0/24"]})");
  EXPECT_EQ(ByID(peers, "nBETA").dump(),
            R"({"id":"nBETA","hostname":"beta","os":"macOS","online":false,"ipv4":"100.64.0.3","relay":"nyc",)"
            R"("txBytes":11,"lastSeen":"0001-01-01T00:00:00Z","userID":10,"userName":"alice@example.com",)"
            R"("created":"0001-01-01T00:00:00Z","keyExpiry":"0001-01-01T00:00:00Z"})");

  // The records arrive as peer changes.
  ipn::Notify changed;
  changed.PeersChanged.emplace();
  for (auto& [id, n] : Records()) changed.PeersChanged->push_back(corvcfg::NodeView(n));
  Apply(f, *srv, changed);
  peers = f.b->Peers();
  nlohmann::ordered_json alpha = ByID(peers, "nALPHA");
  EXPECT_EQ(alpha["advertisedRoutes"], nlohmann::ordered_json::parse(R"(["10.0.0.0/24"])"));
  EXPECT_EQ(alpha["keyExpiry"], "2027-01-15T08:00:00Z");  // the status's wins
  EXPECT_FALSE(alpha.contains("machineAuthorized"));
  nlohmann::ordered_json beta = ByID(peers, "nBETA");
  EXPECT_FALSE(beta.contains("advertisedRoutes"));
  EXPECT_EQ(beta["machineAuthorized"], true);
  EXPECT_EQ(beta["macs"], nlohmann::ordered_json::parse(R"(["aa:bb:cc:dd:ee:ff"])"));
  EXPECT_EQ(beta["keyExpiry"], "2028-08-16T00:53:20Z");

  // A user ID of 0 lists every peer.
  srv->Api([](bridgetest::FakeApi& a) { a.status.Self->UserID = corvcfg::UserID(0); });
  EXPECT_EQ(json::parse(f.b->Peers()).size(), 3u);

  EXPECT_EQ(f.b->SelfStatus(),
            R"({"hostname":"me","fqdn":"me.corv.example","ipv4":"100.64.0.1","ipv6":"fd7a:115c:a1e0::1",)"
            R"("os":"linux","relay":"fra","backendState":"Running","rxBytes":7,"txBytes":9,"uptimeSec":0,)"
            R"("nodeID":"nSELF"})");
  f.clock->Advance(std::chrono::seconds(90));
  EXPECT_EQ(json::parse(f.b->SelfStatus())["uptimeSec"], 90);
  EXPECT_EQ(f.b->CorvnetPrefixesJSON(), R"(["100.64.0.0/10","fd7a:115c:a1e0::/48"])");

  // Removing alpha drops it from the cache; the next listing lacks its
  // cache keys even though the status still has it.
  ipn::Notify removed;
  removed.PeersRemoved = std::vector<corvcfg::NodeID>{corvcfg::NodeID(1)};
  Apply(f, *srv, removed);
  EXPECT_FALSE(ByID(f.b->Peers(), "nALPHA").contains("advertisedRoutes"));

  EXPECT_FALSE(f.b->Down());
  EXPECT_EQ(f.b->Peers(), "[]");
  EXPECT_EQ(f.b->SelfStatus(), "{}");
  EXPECT_EQ(f.b->CorvnetPrefixesJSON(), "[]");
}

TEST(BridgePeers, SelfShowsTheExitNodeInUseAndDNSRefreshReachesTheStatus) {
  BridgeFixture f;
  auto srv = f.UpAndRunning();
  srv->Api([](bridgetest::FakeApi& a) {
    a.status = TwoUserStatus();
    ipnstate::ExitNodeStatus e;
    e.ID = corvcfg::StableNodeID("nALPHA");
    a.status.ExitNodeStatus = e;
    for (auto& [k, p] : *a.status.Peer) {
      if (p->ID.str() == "nALPHA") p->ExitNode = true;
    }
    a.status.Self->UserID = corvcfg::UserID(99);  // not in the user table
    dnstype::Resolver r;
    r.Addr = "100.100.100.100";
    a.dns.Resolvers = std::vector<wire::Ref<dnstype::Resolver>>{std::nullopt, r};
    a.dns.Domains = std::vector<std::string>{"", "corv.example."};
    a.dns.Proxied = true;
  });
  json self = json::parse(f.b->SelfStatus());
  EXPECT_EQ(self["exitNode"], "nALPHA");
  EXPECT_FALSE(self.contains("userName"));

  ipn::Notify seed;
  seed.InitialStatus = std::make_shared<const ipnstate::Status>(TwoUserStatus());
  Apply(f, *srv, seed);
  ASSERT_TRUE(WaitUntil([&] { return json::parse(f.b->Status()).contains("dnsSuffix"); }));
  // The refresh sends no document itself: the next one carries the values.
  f.b->SetListener(f.listener);
  json doc = f.listener->Parsed().back();
  EXPECT_EQ(doc["dnsSuffix"], "corv.example");
  EXPECT_EQ(doc["dnsServers"], json::parse(R"(["100.100.100.100"])"));
  EXPECT_EQ(doc["zividEZU"], true);
}

TEST(BridgePeers, StaleRefreshesChangeNothing) {
  BridgeFixture f;
  auto first = f.UpAndRunning();
  DoneChan gate(0);
  first->Api([&](bridgetest::FakeApi& a) {
    a.status = TwoUserStatus();
    a.nodes = Records();
    a.fetch_gate = gate;
  });
  ipn::Notify seed;
  seed.InitialStatus = std::make_shared<const ipnstate::Status>(TwoUserStatus());
  first->Push(seed);
  ASSERT_TRUE(WaitUntil([&] { return first->Api([](bridgetest::FakeApi& a) { return a.fetch_calls; }) > 0; }));

  ASSERT_FALSE(f.b->Down());
  ASSERT_FALSE(f.b->Up("https://control.test", "", "node1"));
  ASSERT_TRUE(WaitUntil([&] { return f.Servers().size() == 2 && json::parse(f.b->Status())["state"] == "Running"; }));
  auto second = f.Last();
  second->Api([](bridgetest::FakeApi& a) { a.status = TwoUserStatus(); });
  Apply(f, *second, seed);  // the second engine has no records to give
  gate.Close();
  ASSERT_TRUE(WaitUntil([&] { return first->Api([](bridgetest::FakeApi& a) { return a.fetched.size(); }) == 3u; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ByID(f.b->Peers(), "nBETA").contains("machineAuthorized"));
}

}  // namespace
}  // namespace halvern::bridge

namespace halvern::bridge {
namespace {

// The watch applying peer and preference changes while the host lists peers
// and selects and clears the exit node (a ThreadSanitizer case).
TEST(BridgePeers, WatchRacesPeersAndSetExitNode) {
  BridgeFixture f;
  auto srv = f.UpAndRunning();
  srv->Api([](bridgetest::FakeApi& a) {
    a.status = TwoUserStatus();
    a.nodes = Records();
  });
  std::atomic<bool> stop{false};
  std::thread host([&] {
    for (int i = 0; !stop.load(); ++i) {
      (void)f.b->Peers();
      (void)f.b->SetExitNode(i % 2 == 0 ? "nALPHA" : "");
      (void)f.b->Status();
    }
  });
  ipn::Notify seed;
  seed.InitialStatus = std::make_shared<const ipnstate::Status>(TwoUserStatus());
  srv->Push(seed);
  for (int i = 0; i < 40; ++i) {
    ipn::Notify n;
    auto records = Records();
    corvcfg::Node a = records[1];
    if (i % 3 == 0) a.AllowedIPs = Prefixes({"100.64.0.2/32"});  // withdraws its exit routes
    n.PeersChanged = std::vector<corvcfg::NodeView>{corvcfg::NodeView(a)};
    if (i % 5 == 0) n.PeersRemoved = std::vector<corvcfg::NodeID>{corvcfg::NodeID(2)};
    ipn::Prefs p;
    p.ExitNodeID = corvcfg::StableNodeID(i % 2 == 0 ? "nALPHA" : "");
    n.Prefs = ipn::PrefsView(p);
    srv->Push(std::move(n));
  }
  stop = true;
  host.join();
  EXPECT_EQ(json::parse(f.b->Status())["state"], "Running");
  EXPECT_FALSE(f.b->Down());
}

}  // namespace
}  // namespace halvern::bridge
