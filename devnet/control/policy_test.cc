/*
 * Checks policy parsing and compilation from the outside: a policy text is parsed, compiled for
 * five fixed nodes, and the outcome is read by node index. Access is judged by running packets
 * through a real client filter built from the compiled rules, while routes and attributes are
 * compared directly. The remaining tests cover the absent and the empty policy, approvals stored
 * outside it, error messages and loading from disk.
 */
#include "devnet/control/policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/basetest/temp_dir.h"
#include "platform/prefixtable/ip_set.h"
#include "types/logger/logger.h"
#include "wgengine/filter/filter.h"
#include "wgengine/filter/filter_test_util.h"
#include "wgengine/filter/match.h"

namespace halvern::devcontrol {
namespace {

using netip::MustParseAddrPort;
using netip::MustParsePrefix;

// Keeps the order given. The tests compare these lists with ==, so they pin the order of the
// compiled routes as well as their content.
std::vector<netip::Prefix> Prefixes(std::initializer_list<std::string_view> ps) {
  std::vector<netip::Prefix> out;
  for (auto p : ps) out.push_back(MustParsePrefix(p));
  return out;
}

// alice's laptop, bob's PC, a database tagged under alice, two routers
// tagged under bob advertising the same subnet.
std::vector<PolicyNode> PolicyTestNodes() {
  return {
      {.addresses = Prefixes({"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}),
       .user_login = "alice@example.com",
       .host_name = "alice-laptop"},
      {.addresses = Prefixes({"100.64.0.2/32"}), .user_login = "bob@example.com", .host_name = "bob-pc"},
      {.addresses = Prefixes({"100.64.0.3/32", "fd7a:115c:a1e0::3/128"}),
       .user_login = "alice@example.com", .tags = {"tag:db"}, .host_name = "db-1"},
      {.addresses = Prefixes({"100.64.0.4/32"}),
       .user_login = "bob@example.com",
       .tags = {"tag:router"},
       .host_name = "router-1",
       .advertised_routes = Prefixes({"10.1.0.0/16", "0.0.0.0/0", "192.168.9.0/24", "10.1.0.0/16"})},
      {.addresses = Prefixes({"100.64.0.5/32"}),
       .user_login = "bob@example.com",
       .tags = {"tag:router"},
       .host_name = "router-2",
       .advertised_routes = Prefixes({"10.1.0.0/16"})},
  };
}

constexpr std::string_view kPolicyText = R"({
  // Comments are fine.
  "acls": [
    {"action": "accept", "src": ["alice@example.com"], "dst": ["tag:db:5432"], "proto": "tcp"},
    {"action": "accept", "src": ["tag:db"], "dst": ["BOB-PC:22,80-90"]},
    {"action": "accept", "src": ["*"], "dst": ["10.1.0.0/16:*"]},
    {"action": "accept", "src": ["100.64.0.2"], "dst": ["alice@example.com:443"]},
    {"action": "accept", "src": ["fd7a:115c:a1e0::/48"], "dst": ["db-1:9000-9001"], "proto": 17}
  ],
  "nodeAttrs": [
    {"target": ["tag:router"], "attr": ["router-cap"], "capMap": {"valued-cap": [{"x": 1}, "y"]}},
    {"target": ["100.64.0.4"], "attr": ["router-cap", "second-cap"]}
  ],
  "autoApproveRoutes": {"10.0.0.0/8": ["tag:router"], "0.0.0.0/0": ["router-1"]}
})";

// The verdict of node `to`'s filter, built from its compiled rules the way
// a client builds it, for one packet.
filter::Response Verdict(const NodePolicy& to, ipproto::Proto proto, std::string_view src, std::string_view dst) {
  auto [matches, err] = filter::MatchesFromFilterRules(to.packet_filter);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this function
  // has one to return.
  EXPECT_FALSE(err) << err.Message();
  prefixtable::IPSet::Builder local;
  for (const netip::Prefix& p : to.allowed_ips) local.AddPrefix(p);
  auto f = filter::Filter::New(matches, nullptr, std::move(local).Build(), std::nullopt, nullptr, logger::Discard);
  filter::testutil::PacketSpec spec{proto, MustParseAddrPort(src), MustParseAddrPort(dst)};
  // A SYN without ACK opens a connection, which is the packet an access rule has to decide on.
  if (proto == ipproto::kTCP) spec.tcp_flags = packet::kTCPSyn;
  filter::testutil::TestPacket pkt(spec);
  return f->RunIn(pkt.parsed, 0);
}

// Each row sends one packet to one node's filter. Most accepted rows have dropped neighbours that
// differ in source, port or protocol, so a rule that compiles too wide shows up as well as one
// that is too narrow.
TEST(PolicyTest, CompiledFiltersPassExactlyWhatTheACLsAllow) {
  auto policy = Policy::Parse(kPolicyText);
  ASSERT_TRUE(policy.ok()) << policy.error().Message();
  const std::vector<NodePolicy> out = (*policy)->Compile(PolicyTestNodes());
  // Fatal, since the rows below index out by node.
  ASSERT_EQ(out.size(), 5u);
  using filter::Response;
  const Response A = Response::kAccept, D = Response::kDrop;
  struct Case {
    int to;
    ipproto::Proto proto;
    std::string_view src, dst;
    Response want;
  } cases[] = {
      // Login to tag, TCP only.
      {2, ipproto::kTCP, "100.64.0.1:4000", "100.64.0.3:5432", A},
      {2, ipproto::kUDP, "100.64.0.1:4000", "100.64.0.3:5432", D},
      {2, ipproto::kTCP, "100.64.0.1:4000", "100.64.0.3:5433", D},
      {2, ipproto::kTCP, "100.64.0.2:4000", "100.64.0.3:5432", D},
      // The tagged db is not one of alice's nodes as a source.
      {2, ipproto::kTCP, "100.64.0.3:4000", "100.64.0.3:5432", D},
      // Tag to host name (case-insensitive), a port list.
      {1, ipproto::kTCP, "100.64.0.3:4000", "100.64.0.2:22", A},
      {1, ipproto::kUDP, "100.64.0.3:4000", "100.64.0.2:85", A},
      {1, ipproto::kTCP, "100.64.0.3:4000", "100.64.0.2:91", D},
      {1, ipproto::kTCP, "100.64.0.1:4000", "100.64.0.2:22", D},
      // Address to login: alice's untagged node only.
      {0, ipproto::kTCP, "100.64.0.2:4000", "100.64.0.1:443", A},
      {2, ipproto::kTCP, "100.64.0.2:4000", "100.64.0.3:443", D},
      {2, ipproto::kUDP, "100.64.0.1:4000", "100.64.0.3:9001", D},
      // Prefix source, protocol by number.
      {2, ipproto::kUDP, "[fd7a:115c:a1e0::1]:4000", "[fd7a:115c:a1e0::3]:9001", A},
      {2, ipproto::kTCP, "[fd7a:115c:a1e0::1]:4000", "[fd7a:115c:a1e0::3]:9001", D},
      // The subnet through its primary router only.
      {3, ipproto::kTCP, "100.64.0.2:4000", "10.1.2.3:80", A},
      {4, ipproto::kTCP, "100.64.0.2:4000", "10.1.2.3:80", D},
      {3, ipproto::kTCP, "100.64.0.2:4000", "192.168.9.1:80", D},
      // Nothing names the routers themselves.
      {3, ipproto::kTCP, "100.64.0.1:4000", "100.64.0.4:22", D},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Verdict(out[c.to], c.proto, c.src, c.dst), c.want)
        << "node " << c.to << " " << c.src << " -> " << c.dst << " proto " << int(c.proto);
  }
  // A node no rule reaches gets an empty filter.
  EXPECT_TRUE(out[4].packet_filter.empty());
}

TEST(PolicyTest, RoutesAndAttributes) {
  auto policy = Policy::Parse(kPolicyText);
  ASSERT_TRUE(policy.ok()) << policy.error().Message();
  const std::vector<NodePolicy> out = (*policy)->Compile(PolicyTestNodes());
  // router-1: the subnet (first served) and the exit route it alone may
  // offer; 192.168.9.0/24 has no approver (approving the default route
  // approves no subnet); the repeat counts once.
  EXPECT_EQ(out[3].approved_routes, Prefixes({"10.1.0.0/16", "0.0.0.0/0"}));
  // The exit route is approved but is no subnet route, so it is left out here and reaches
  // allowed_ips directly.
  EXPECT_EQ(out[3].primary_routes, Prefixes({"10.1.0.0/16"}));
  // The order is addresses, then primary routes, then exit routes.
  EXPECT_EQ(out[3].allowed_ips, Prefixes({"100.64.0.4/32", "10.1.0.0/16", "0.0.0.0/0"}));
  // router-2: approved, but the subnet is already served.
  EXPECT_EQ(out[4].approved_routes, Prefixes({"10.1.0.0/16"}));
  // Approval alone does not put a subnet into allowed_ips; only the primary router carries it, so
  // two nodes never claim the same subnet here.
  EXPECT_TRUE(out[4].primary_routes.empty());
  EXPECT_EQ(out[4].allowed_ips, Prefixes({"100.64.0.5/32"}));
  EXPECT_EQ(out[0].allowed_ips, Prefixes({"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}));

  using corvcfg::nodecap::Cap;
  // router-1 matches both nodeAttrs entries, one by tag and one by address. router-cap is in both
  // and appears once, and valued-cap is missing because it comes from a capMap.
  EXPECT_EQ(out[3].capabilities, (std::vector<Cap>{Cap("router-cap"), Cap("second-cap")}));
  ASSERT_TRUE(out[3].cap_map.has_value());
  // Both sources meet in the map: router-cap, second-cap and valued-cap.
  EXPECT_EQ(out[3].cap_map->size(), 3u);
  // An "attr" entry has a key with a null value, which differs from an absent key.
  EXPECT_FALSE(out[3].cap_map->at(Cap("router-cap")).has_value());
  const auto& valued = out[3].cap_map->at(Cap("valued-cap"));
  ASSERT_TRUE(valued.has_value());
  ASSERT_EQ(valued->size(), 2u);
  // The policy text has a space after the colon, so values are compared in compact form, not as
  // they were typed.
  EXPECT_EQ((*valued)[0], corvcfg::RawMessage(R"({"x":1})"));
  EXPECT_EQ((*valued)[1], corvcfg::RawMessage(R"("y")"));
  EXPECT_EQ(out[4].capabilities, (std::vector<Cap>{Cap("router-cap")}));
  EXPECT_TRUE(out[0].capabilities.empty());
  EXPECT_FALSE(out[0].cap_map.has_value());
}

TEST(PolicyTest, NoFileAllowsAllAndAnEmptyFileNothing) {
  const auto all = Policy::AllowAll()->Compile(PolicyTestNodes());
  EXPECT_EQ(Verdict(all[3], ipproto::kTCP, "100.64.0.1:1", "100.64.0.4:22"), filter::Response::kAccept);
  // The source address belongs to none of the test nodes, so allow-all is not a list of the known
  // ones.
  EXPECT_EQ(Verdict(all[0], ipproto::kUDP, "[fd7a:115c:a1e0::5]:1", "[fd7a:115c:a1e0::1]:53"), filter::Response::kAccept);
  // Allowing all traffic approves no routes: router-1 still advertises three, and none is granted.
  EXPECT_TRUE(all[3].approved_routes.empty());
  EXPECT_EQ(all[3].allowed_ips, Prefixes({"100.64.0.4/32"}));

  auto empty = Policy::Parse("{}");
  ASSERT_TRUE(empty.ok());
  const auto none = (*empty)->Compile(PolicyTestNodes());
  for (const NodePolicy& np : none) EXPECT_TRUE(np.packet_filter.empty());
  EXPECT_EQ(Verdict(none[3], ipproto::kTCP, "100.64.0.1:1", "100.64.0.4:22"), filter::Response::kDrop);
}

// An admin's approval counts only for what the node advertises, with or
// without a policy file, beside the file's own approvals.
TEST(PolicyTest, StoredApprovalsJoinThePolicys) {
  std::vector<PolicyNode> nodes = PolicyTestNodes();
  nodes[3].approved_routes = Prefixes({"0.0.0.0/0", "172.16.0.0/12"});
  const auto all = Policy::AllowAll()->Compile(nodes);
  EXPECT_EQ(all[3].approved_routes, Prefixes({"0.0.0.0/0"}));
  EXPECT_EQ(all[3].allowed_ips, Prefixes({"100.64.0.4/32", "0.0.0.0/0"}));
  EXPECT_TRUE(all[3].primary_routes.empty());
  auto empty = Policy::Parse("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->Compile(nodes)[3].allowed_ips, Prefixes({"100.64.0.4/32", "0.0.0.0/0"}));
}

// Each wanted text is a fragment of the message, usually the path of the failing entry, such as
// acls[0].dst[0]. Syntax errors are only held to the "policy: " prefix. The trailing comma row
// shows that accepting comments does not extend to other loosened JSON.
TEST(PolicyTest, BadFilesAreErrorsNamingTheEntry) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"not json", "policy: "},
      {"", "policy: "},
      {"[]", "not an object"},
      {R"({"acls": [{"action": "accept", "src": ["*"], "dst": ["*:*"]},]})", "policy: "},
      {R"({"acl": []})", "unknown key \"acl\""},
      {R"({"acls": {}})", "\"acls\" is not a list"},
      {R"({"acls": [{"action": "deny", "src": ["*"], "dst": ["*:*"]}]})", "acls[0]: \"action\""},
      {R"({"acls": [{"src": ["*"], "dst": ["*:*"]}]})", "acls[0]: \"action\""},
      {R"({"acls": [{"action": "accept", "src": ["*"], "dst": ["*:*"], "ports": 1}]})", "unknown key \"ports\""},
      {R"({"acls": [{"action": "accept", "src": [], "dst": ["*:*"]}]})", "acls[0].src: empty"},
      {R"({"acls": [{"action": "accept", "dst": ["*:*"]}]})", "\"src\" is missing"},
      {R"({"acls": [{"action": "accept", "src": [1], "dst": ["*:*"]}]})", "acls[0].src: not a list of strings"},
      {R"({"acls": [{"action": "accept", "src": ["*"], "dst": ["tag:db"]}]})", "acls[0].dst[0]"},
      {R"({"acls": [{"action": "accept", "src": ["*"], "dst": ["db"]}]})", "no \":<ports>\""},
      {R"({"acls": [{"action": "accept", "src": ["*"], "dst": ["*:0"]}]})", "first port must be >0"},
      {R"({"acls": [{"action": "accept", "src": ["*"], "dst": ["*:70000"]}]})", "acls[0].dst[0]"},
      {R"({"acls": [{"action": "accept", "src": ["*"], "dst": ["*:9-3"]}]})", "acls[0].dst[0]"},
      {R"({"acls": [{"action": "accept", "src": ["*"], "dst": ["*:22,"]}]})", "acls[0].dst[0]"},
      {R"({"acls": [{"action": "accept", "src": ["tag:"], "dst": ["*:*"]}]})", "invalid tag"},
      {R"({"acls": [{"action": "accept", "src": ["10.0.0.0/33"], "dst": ["*:*"]}]})", "invalid prefix"},
      {R"({"acls": [{"action": "accept", "src": ["a b"], "dst": ["*:*"]}]})", "acls[0].src[0]"},
      {R"({"acls": [{"action": "accept", "src": ["@x"], "dst": ["*:*"]}]})", "invalid login name"},
      {R"({"acls": [{"action": "accept", "src": ["*"], "dst": ["*:*"], "proto": "bogus"}]})", "acls[0].proto"},
      {R"({"acls": [{"action": "accept", "src": ["*"], "dst": ["*:*"], "proto": -1}]})", "acls[0].proto"},
      {R"({"nodeAttrs": [{"target": ["*"]}]})", "no \"attr\" or \"capMap\""},
      {R"({"nodeAttrs": [{"target": ["*"], "attr": [""]}]})", "empty attribute"},
      {R"({"nodeAttrs": [{"target": ["*"], "capMap": {"c": 1}}]})", "nodeAttrs[0].capMap.c: not a list"},
      {R"({"nodeAttrs": [{"target": ["*"], "attr": ["a"], "app": {}}]})", "unknown key \"app\""},
      {R"({"autoApproveRoutes": {"10.0.0.0/40": ["*"]}})", "autoApproveRoutes.10.0.0.0/40: invalid prefix"},
      {R"({"autoApproveRoutes": {"10.0.0.0/8": "tag:x"}})", "not a list"},
      {R"({"autoApproveRoutes": []})", "not an object"},
  };
  for (const Case& c : cases) {
    auto p = Policy::Parse(c.text);
    if (p.ok()) {
      ADD_FAILURE() << "parsed: " << c.text;
      // Goes on to the next row, as a successful result has no error to read below.
      continue;
    }
    EXPECT_NE(p.error().Message().find(c.want), std::string::npos) << c.text << "\ngot: " << p.error().Message();
  }
}

TEST(PolicyTest, LoadReadsAFileAndNamesItInErrors) {
  const basetest::TempDir tmp("policy_test");
  const std::string dir = tmp.str();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Load opens it.
  std::ofstream(dir + "/good.json") << kPolicyText;
  std::ofstream(dir + "/bad.json") << R"({"acls": [)";
  auto good = Policy::Load(dir + "/good.json");
  EXPECT_TRUE(good.ok());
  auto bad = Policy::Load(dir + "/bad.json");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("bad.json"), std::string::npos);
  EXPECT_FALSE(Policy::Load(dir + "/missing.json").ok());
  // A directory exists but has no text to read, so it must fail like a missing file rather than
  // count as an empty policy.
  EXPECT_FALSE(Policy::Load(dir).ok());
}

}  // namespace
}  // namespace halvern::devcontrol
