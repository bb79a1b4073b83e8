#include "types/netmap/netmap.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "types/wire/codec.h"

namespace halvern::netmap {
namespace {

using corvcfg::MapResponse;
using corvcfg::Node;
using corvcfg::NodeID;
using corvcfg::NodeView;
using corvcfg::PeerChange;

template <typename K>
K KeyFilled(std::string_view prefix, char digit) {
  K k;
  const Error err = k.UnmarshalText(std::string(prefix) + std::string(64, digit));
  EXPECT_FALSE(err) << err.Message();
  return k;
}

std::vector<netip::Prefix> Prefixes(std::initializer_list<const char*> ps) {
  std::vector<netip::Prefix> out;
  for (const char* p : ps) out.push_back(netip::MustParsePrefix(p));
  return out;
}

std::vector<netip::AddrPort> Endpoints(std::initializer_list<const char*> eps) {
  std::vector<netip::AddrPort> out;
  for (const char* e : eps) out.push_back(netip::MustParseAddrPort(e));
  return out;
}

NodeView Peer(int64_t id, char key_digit, int home, std::vector<netip::Prefix> allowed,
              std::vector<netip::AddrPort> eps, char disco_digit = 0) {
  Node n;
  n.ID = id;
  n.Key = KeyFilled<key::NodePublic>("nodekey:", key_digit);
  if (disco_digit != 0) n.DiscoKey = KeyFilled<key::DiscoPublic>("discokey:", disco_digit);
  n.HomeZUZU = home;
  n.AllowedIPs = std::move(allowed);
  if (!eps.empty()) n.Endpoints = std::move(eps);
  return NodeView(std::move(n));
}

NetworkMap SampleMap() {
  NetworkMap nm;
  nm.NodeKey = KeyFilled<key::NodePublic>("nodekey:", '1');
  Node self;
  self.ID = 1;
  self.User = 10;
  self.MachineAuthorized = true;
  self.Addresses = Prefixes({"100.64.0.1/32", "fd7a:115c:a1e0::1/128"});
  nm.SelfNode = NodeView(std::move(self));
  corvcfg::UserProfile amy;
  amy.ID = 10;
  amy.LoginName = "amy@example.com";
  nm.UserProfiles = std::map<corvcfg::UserID, corvcfg::UserProfileView>{{10, corvcfg::UserProfileView(amy)}};
  nm.Peers = std::vector<NodeView>{
      Peer(2, '2', 3, Prefixes({"100.64.0.2/32", "192.168.1.0/24"}), Endpoints({"1.2.3.4:80", "1.2.3.4:41641"}), '3'),
      Peer(3, '4', 12, Prefixes({"fd7a:115c:a1e0::3/128", "2001:db8::/32"}), Endpoints({"[2001:db8::1]:41641"})),
      Peer(4, '5', 0, Prefixes({"100.64.0.4/32"}), {}),
  };
  return nm;
}

constexpr std::string_view kHeader =
    "netmap: self: [ERERE] auth=machine-authorized u=amy@example.com [100.64.0.1/32 fd7a:115c:a1e0::1/128]\n";
constexpr std::string_view kPeer2 =
    " [IiIiI] d:3333333333333333 D3 100.64.0.2 192.168.1.0/24 :          1.2.3.4:80           1.2.3.4:41641\n";
// An IPv6 /32 route keeps its length; only single-address prefixes are cut.
constexpr std::string_view kPeer3 = " [RERER] D12 fd7a:115c:a1e0::3 2001:db8::/32 :   [2001:db8::1]:41641\n";
constexpr std::string_view kPeer4 = " [VVVVV] D0 100.64.0.4      : \n";

TEST(ConciseTest, Golden) {
  const NetworkMap nm = SampleMap();
  EXPECT_EQ(nm.Concise(), std::string(kHeader) + std::string(kPeer2) + std::string(kPeer3) + std::string(kPeer4));
  EXPECT_EQ(nm.String(), nm.Concise());
}

TEST(ConciseTest, HeaderVariants) {
  NetworkMap none;
  none.NodeKey = KeyFilled<key::NodePublic>("nodekey:", '1');
  EXPECT_EQ(none.Concise(), "netmap: self: [ERERE] auth=machine-unknown u=? []\n");
  EXPECT_EQ(NetworkMap().Concise(), "netmap: self:  auth=machine-unknown u=? []\n");

  NetworkMap unknown_user;
  Node self;
  self.User = 11;
  unknown_user.SelfNode = NodeView(self);
  EXPECT_EQ(unknown_user.Concise(), "netmap: self:  auth=machine-unauthorized u=userid:11 []\n");
  self.User = 0;
  unknown_user.SelfNode = NodeView(self);
  EXPECT_EQ(unknown_user.Concise(), "netmap: self:  auth=machine-unauthorized u=? []\n");
}

TEST(ConciseDiffTest, Golden) {
  const NetworkMap old_map = SampleMap();
  EXPECT_EQ(old_map.ConciseDiffFrom(old_map), "");
  EXPECT_EQ(SampleMap().ConciseDiffFrom(old_map), "");

  // Peer 2's endpoints change, peer 3 leaves, peer 5 arrives.
  NetworkMap new_map = SampleMap();
  new_map.Peers = std::vector<NodeView>{
      Peer(2, '2', 3, Prefixes({"100.64.0.2/32", "192.168.1.0/24"}), Endpoints({"1.2.3.4:41641"}), '3'),
      (*old_map.Peers)[2],
      Peer(5, '6', 1, Prefixes({"100.64.0.5/32"}), {}),
  };
  const std::string want = "-" + std::string(kPeer2) +
                           "+ [IiIiI] d:3333333333333333 D3 100.64.0.2 192.168.1.0/24 :         1.2.3.4:41641\n" +
                           "-" + std::string(kPeer3) + "+ [ZmZmZ] D1 100.64.0.5      : \n";
  EXPECT_EQ(new_map.ConciseDiffFrom(old_map), want);

  // The reverse direction swaps the signs and the order of the lone lines.
  EXPECT_EQ(old_map.ConciseDiffFrom(new_map),
            "- [IiIiI] d:3333333333333333 D3 100.64.0.2 192.168.1.0/24 :         1.2.3.4:41641\n"
            "+" + std::string(kPeer2) + "+" + std::string(kPeer3) + "- [ZmZmZ] D1 100.64.0.5      : \n");
}

TEST(ConciseDiffTest, HeaderAndTails) {
  const NetworkMap old_map = SampleMap();
  NetworkMap new_map = SampleMap();
  Node self = *new_map.SelfNode;
  self.Addresses = Prefixes({"100.64.0.1/32"});
  new_map.SelfNode = NodeView(self);
  new_map.Peers.emplace();
  EXPECT_EQ(new_map.ConciseDiffFrom(old_map),
            "-" + std::string(kHeader) +
                "+netmap: self: [ERERE] auth=machine-authorized u=amy@example.com [100.64.0.1/32]\n" + "-" +
                std::string(kPeer2) + "-" + std::string(kPeer3) + "-" + std::string(kPeer4));

  // A login name that changes alone does not make the headers differ.
  NetworkMap renamed = SampleMap();
  corvcfg::UserProfile bob;
  bob.LoginName = "bob@example.com";
  renamed.UserProfiles = std::map<corvcfg::UserID, corvcfg::UserProfileView>{{10, corvcfg::UserProfileView(bob)}};
  EXPECT_EQ(renamed.ConciseDiffFrom(old_map), "");
}

TEST(HelpersTest, SuffixOfNodeName) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {{"host.corp.example.net.", "corp.example.net"}, {".host.", "host"}, {"", ""},
               {"...", ""}, {"a.b", "b"}, {"single", "single"}};
  for (const auto& c : cases) EXPECT_EQ(ZividEZUSuffixOfNodeName(c.in), c.want) << c.in;

  NetworkMap nm;
  Node self;
  self.Name = "me.tail.example.";
  nm.SelfNode = NodeView(self);
  EXPECT_EQ(nm.ZividEZUSuffix(), "tail.example");
  EXPECT_EQ(ZividEZUSuffix(nullptr), "");
}

TEST(HelpersTest, AnyPeersAdvertiseRoutes) {
  auto with_routes = [](std::initializer_list<const char*> routes) {
    NetworkMap nm;
    Node n;
    n.ID = 2;
    n.PrimaryRoutes = Prefixes(routes);
    nm.Peers = std::vector<NodeView>{NodeView(Node{}), NodeView(n)};
    return nm.AnyPeersAdvertiseRoutes();
  };
  EXPECT_FALSE(with_routes({}));
  EXPECT_FALSE(with_routes({"100.64.0.5/32", "fd7a:115c:a1e0::5/128"}));
  EXPECT_TRUE(with_routes({"100.64.0.5/32", "192.168.1.0/24"}));
  EXPECT_TRUE(with_routes({"100.64.0.0/24"}));
  EXPECT_TRUE(with_routes({"10.0.0.1/32"}));
  EXPECT_FALSE(NetworkMap().AnyPeersAdvertiseRoutes());
}

NetworkMap WithCaps(corvcfg::NodeCapMap caps) {
  NetworkMap nm;
  Node self;
  self.CapMap = std::move(caps);
  nm.SelfNode = NodeView(std::move(self));
  return nm;
}

wire::List<corvcfg::RawMessage> Raw(std::initializer_list<const char*> values) {
  std::vector<corvcfg::RawMessage> out;
  for (const char* v : values) out.emplace_back(v);
  return out;
}

TEST(HelpersTest, ServiceCapabilities) {
  const NetworkMap one = WithCaps({{"service-host", Raw({R"({"svc:web":["100.65.0.1","fd7a:115c:a1e1::1"]})"})}});
  std::optional<corvcfg::ServiceIPMappings> m = one.GetVIPServiceIPMap();
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(m->begin()->first, corvcfg::ServiceName("svc:web"));
  std::optional<std::map<netip::Addr, corvcfg::ServiceName>> ips = one.GetIPVIPServiceMap();
  ASSERT_TRUE(ips.has_value());
  EXPECT_EQ(ips->size(), 2u);
  EXPECT_EQ(ips->at(netip::MustParseAddr("100.65.0.1")), corvcfg::ServiceName("svc:web"));

  for (const NetworkMap& nm : {WithCaps({}), WithCaps({{"service-host", Raw({"{}", "{}"})}}),
                               WithCaps({{"service-host", Raw({"[1]"})}}), NetworkMap()}) {
    EXPECT_FALSE(nm.GetVIPServiceIPMap().has_value());
    EXPECT_FALSE(nm.GetIPVIPServiceMap().has_value());
  }
  EXPECT_FALSE(GetVIPServiceIPMap(nullptr).has_value());

  const NetworkMap svcs = WithCaps({
      {"services/web", Raw({R"({"Name":"svc:web","Addrs":["100.65.0.1"]})", R"({"Name":"svc:ignored"})"})},
      {"services/bad", Raw({R"({"Name":5})"})},
      {"services/none", Raw({})},
      {"servicesX", Raw({R"({"Name":"svc:x"})"})},
      {"other", Raw({R"({"Name":"svc:other"})"})},
  });
  std::optional<std::map<corvcfg::ServiceName, corvcfg::ServiceDetails>> s = svcs.Services();
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->size(), 1u);
  EXPECT_EQ(s->begin()->first, corvcfg::ServiceName("svc:web"));
  EXPECT_EQ(s->begin()->second.Addrs->size(), 1u);
  EXPECT_TRUE(WithCaps({}).Services()->empty());
  EXPECT_FALSE(NetworkMap().Services().has_value());
}

TEST(HelpersTest, DisplayNameAndAccessors) {
  EXPECT_EQ(WithCaps({{"corvnet-display-name", Raw({R"("Example Corp")", R"("Second")"})}}).CorvnetDisplayName(),
            "Example Corp");
  EXPECT_EQ(WithCaps({{"corvnet-display-name", Raw({"5"})}}).CorvnetDisplayName(), "");
  EXPECT_EQ(WithCaps({{"corvnet-display-name", Raw({})}}).CorvnetDisplayName(), "");
  EXPECT_EQ(CorvnetDisplayName(nullptr), "");

  EXPECT_EQ(GetMachineStatus(nullptr), corvcfg::MachineUnknown);
  EXPECT_EQ(User(nullptr), corvcfg::UserID());
  EXPECT_FALSE(GetAddresses(nullptr).IsNil());
  EXPECT_EQ(GetAddresses(nullptr).Len(), 0u);
  EXPECT_TRUE(SelfKeyExpiry(nullptr).IsZero());
  EXPECT_EQ(DomainName(nullptr), "");
  EXPECT_FALSE(HasCap(nullptr, "x"));

  NetworkMap nm = SampleMap();
  nm.Domain = "devnet.corvnet.invalid";
  nm.AllCaps = set::Set<corvcfg::nodecap::Cap>::Of({"cap-a"});
  EXPECT_EQ(nm.GetMachineStatus(), corvcfg::MachineAuthorized);
  EXPECT_EQ(nm.User(), corvcfg::UserID(10));
  EXPECT_EQ(nm.GetAddresses().Len(), 2u);
  EXPECT_EQ(nm.DomainName(), "devnet.corvnet.invalid");
  EXPECT_TRUE(nm.HasCap("cap-a"));
  EXPECT_FALSE(nm.HasCap("cap-b"));
}

TEST(NetworkMapTest, JSONRoundTrip) {
  NetworkMap nm = SampleMap();
  nm.Domain = "devnet.corvnet.invalid";
  nm.QKAEnabled = true;
  const std::string json = *wire::Marshal(nm);
  EXPECT_EQ(json.rfind(R"({"Cached":false,"SelfNode":{"ID":1,)", 0), 0u) << json;
  NetworkMap back;
  ASSERT_FALSE(wire::Unmarshal(json, &back)) << json;
  EXPECT_EQ(*wire::Marshal(back), json);
  EXPECT_TRUE(WireEqual(back, nm));
  EXPECT_EQ(back.Concise(), nm.Concise());

  const std::string empty = *wire::Marshal(NetworkMap());
  EXPECT_NE(empty.find(R"("SelfNode":null,)"), std::string::npos) << empty;
  EXPECT_NE(empty.find(R"("Peers":null,)"), std::string::npos) << empty;
}

// ---- mutations ----

std::string Describe(const NodeMutation& m) {
  const std::string id = std::to_string(m.NodeIDBeingMutated().value());
  if (auto* z = m.As<NodeMutationZUZUHome>()) return "home(" + id + "," + std::to_string(z->ZUZURegion.value()) + ")";
  if (auto* e = m.As<NodeMutationEndpoints>()) {
    return "endpoints(" + id + "," + (e->Endpoints ? std::to_string(e->Endpoints->size()) : "nil") + ")";
  }
  if (auto* o = m.As<NodeMutationOnline>()) return "online(" + id + "," + (o->Online ? "true" : "false") + ")";
  if (m.As<NodeMutationLastSeen>()) return "seen(" + id + ")";
  if (m.As<NodeMutationUpsert>()) return "upsert(" + id + ")";
  return "remove(" + id + ")";
}

std::string Describe(const std::optional<std::vector<NodeMutation>>& ms) {
  if (!ms) return "refused";
  std::string out;
  for (const NodeMutation& m : *ms) out += (out.empty() ? "" : " ") + Describe(m);
  return out;
}

TEST(MutationsTest, FromPatch) {
  PeerChange pc;
  pc.NodeID = 5;
  pc.ZUZURegion = 2;
  pc.Online = true;
  EXPECT_EQ(Describe(NodeMutationsFromPatch(&pc)), "home(5,2) online(5,true)");
  pc.Cap = 90;
  EXPECT_EQ(Describe(NodeMutationsFromPatch(&pc)), "refused");

  PeerChange only_id;
  only_id.NodeID = 5;
  std::optional<std::vector<NodeMutation>> none = NodeMutationsFromPatch(&only_id);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  PeerChange zero_id;
  zero_id.Online = true;
  EXPECT_EQ(Describe(NodeMutationsFromPatch(&zero_id)), "refused");
  EXPECT_EQ(Describe(NodeMutationsFromPatch(nullptr)), "refused");

  const struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"NodeID":1,"Endpoints":[],"LastSeen":"2024-01-01T00:00:00Z"})", "endpoints(1,0) seen(1)"},
      {R"({"NodeID":1,"Online":false,"ZUZURegion":3})", "home(1,3) online(1,false)"},
      {R"({"NodeID":1,"CapMap":{}})", "refused"},
      {R"({"NodeID":1,"Key":"nodekey:0000000000000000000000000000000000000000000000000000000000000000"})", "refused"},
      {R"({"NodeID":1,"KeySignature":"AQ=="})", "refused"},
      {R"({"NodeID":1,"DiscoKey":"discokey:0000000000000000000000000000000000000000000000000000000000000000"})",
       "refused"},
      {R"({"NodeID":1,"KeyExpiry":"2024-01-01T00:00:00Z"})", "refused"},
      {R"({"NodeID":1,"Endpoints":null,"Cap":0})", ""},
  };
  for (const auto& c : cases) {
    PeerChange p;
    ASSERT_FALSE(wire::Unmarshal(c.json, &p)) << c.json;
    EXPECT_EQ(Describe(NodeMutationsFromPatch(&p)), c.want) << c.json;
  }
}

std::optional<std::vector<NodeMutation>> FromJSON(std::string_view json, Time now = Time::Unix(1000, 0)) {
  MapResponse r;
  const Error err = wire::Unmarshal(json, &r);
  EXPECT_FALSE(err) << json << ": " << err.Message();
  return MutationsFromMapResponse(r, now);
}

TEST(MutationsTest, FromMapResponseOrder) {
  const Time now = Time::Unix(1000, 0);
  std::optional<std::vector<NodeMutation>> ms =
      FromJSON(R"({"PeersRemoved":[7],"OnlineChange":{"3":true},"PeerSeenChange":{"3":true,"4":false}})", now);
  EXPECT_EQ(Describe(ms), "online(3,true) seen(3) remove(7)");
  ASSERT_TRUE(ms.has_value());
  EXPECT_TRUE((*ms)[1].As<NodeMutationLastSeen>()->LastSeen.Equal(now));

  // Every source at once; one node's mutations keep the order of their
  // sources: removals, upserts, patches, online changes, sightings.
  EXPECT_EQ(Describe(FromJSON(R"({
      "Seq": 2,
      "PeersChanged": [{"ID": 5}, {"ID": 2}],
      "PeersRemoved": [7, 5],
      "PeersChangedPatch": [{"NodeID": 2, "ZUZURegion": 4, "Online": false, "Endpoints": []}, {"NodeID": 9}],
      "OnlineChange": {"2": true, "3": true},
      "PeerSeenChange": {"3": true, "4": false, "2": true},
      "UserProfiles": [{"ID": 1}], "PacketFilter": [], "KeepAlive": true, "ControlTime": "2024-01-01T00:00:00Z",
      "PingRequest": {"URL": "u"}, "PopBrowserURL": "b", "MapSessionHandle": "h",
      "PacketFilters": {"base": null}
  })")),
            "upsert(2) home(2,4) endpoints(2,0) online(2,false) online(2,true) seen(2) online(3,true) seen(3) "
            "remove(5) upsert(5) remove(7)");

  std::optional<std::vector<NodeMutation>> empty = FromJSON(R"({"Seq":3})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // A zero time stands for now.
  MapResponse seen;
  seen.PeerSeenChange = std::map<NodeID, bool>{{8, true}};
  const Time before = Time::Now();
  std::optional<std::vector<NodeMutation>> stamped = MutationsFromMapResponse(seen, Time());
  ASSERT_TRUE(stamped.has_value());
  EXPECT_FALSE((*stamped)[0].As<NodeMutationLastSeen>()->LastSeen.Before(before));
}

TEST(MutationsTest, FromMapResponseRefusals) {
  const char* refused[] = {
      R"({"Node":{"ID":1}})",
      R"({"ZUZUMap":{}})",
      R"({"DNSConfig":{}})",
      R"({"SSHPolicy":{}})",
      R"({"QKAInfo":{}})",
      R"({"Debug":{}})",
      R"({"ControlDialPlan":{"Candidates":null}})",
      R"({"ClientVersion":{}})",
      R"({"Peers":[]})",
      R"({"Health":[]})",
      R"({"DisplayMessages":{}})",
      R"({"Domain":"devnet.corvnet.invalid"})",
      R"({"CollectServices":false})",
      R"({"DomainDataPlaneAuditLogID":"x"})",
      R"({"DefaultAutoUpdate":true})",
      // null reads as "unset", which is not empty.
      R"({"CollectServices":null})",
      R"({"PeersChangedPatch":[{"NodeID":1,"Cap":3}]})",
      R"({"PeersChangedPatch":[null]})",
      // A null upsert names no node.
      R"({"PeersChanged":[null]})",
  };
  for (const char* json : refused) EXPECT_EQ(Describe(FromJSON(json)), "refused") << json;
  EXPECT_EQ(Describe(FromJSON(R"({"Domain":"","UserProfiles":[]})")), "");
}

TEST(MutationsTest, Apply) {
  Node n;
  n.Endpoints = Endpoints({"1.2.3.4:5"});
  NodeMutation(NodeMutationZUZUHome{1, 7}).Apply(&n);
  EXPECT_EQ(n.HomeZUZU, corvcfg::ZUZURegionID(7));
  NodeMutation(NodeMutationEndpoints{1, {}}).Apply(&n);
  EXPECT_FALSE(n.Endpoints.has_value());
  NodeMutation(NodeMutationEndpoints{1, std::vector<netip::AddrPort>{}}).Apply(&n);
  ASSERT_TRUE(n.Endpoints.has_value());
  EXPECT_TRUE(n.Endpoints->empty());
  NodeMutation(NodeMutationOnline{1, false}).Apply(&n);
  ASSERT_TRUE(n.Online.has_value());
  EXPECT_FALSE(*n.Online);
  NodeMutation(NodeMutationLastSeen{1, Time::Unix(5, 0)}).Apply(&n);
  ASSERT_TRUE(n.LastSeen.has_value());
  EXPECT_TRUE(n.LastSeen->Equal(Time::Unix(5, 0)));

  const Node before = n;
  NodeMutation(NodeMutationRemove{1}).Apply(&n);
  NodeMutation(NodeMutationUpsert{NodeView(Node{})}).Apply(&n);
  EXPECT_TRUE(n.Equal(before));
  Node up;
  up.ID = 42;
  EXPECT_EQ(NodeMutation(NodeMutationUpsert{NodeView(up)}).NodeIDBeingMutated(), NodeID(42));
}

}  // namespace
}  // namespace halvern::netmap
