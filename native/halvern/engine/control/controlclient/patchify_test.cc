/*
 * Tests the peer diff at two levels. Table cases merge small JSON fragments over one base peer and
 * compare the resulting patch, or the reason for refusing one, with the expected text. Fixture
 * tests then run whole responses through a session that already knows two peers, checking what is
 * left in the response, the counters, the debug log and what reaches the updater. Counters and
 * knobs are shared by the process, so tests compare counters with a starting value and the fixture
 * resets the knobs afterwards.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control/controlclient/map_session.h"
#include "control/controlclient/map_session_test_util.h"
#include "control/controlclient/settings.h"
#include "envknob/envknob.h"
#include "metrics/vars.h"

namespace halvern::controlclient {
namespace {

using corvcfg::Node;
using corvcfg::NodeView;

// The fields the tests vary start out non-zero, such as HomeZUZU 1, Cap 100 and one capability, so
// a case can change a value or take it away. The fixture also loads this record as a stored peer,
// so an unmodified copy sent later counts as identical.
constexpr std::string_view kPdBase = R"({"ID": 2, "StableID": "s2", "Name": "p2.corv.example.net.", "User": 7,
  "Addresses": ["100.64.0.2/32"], "AllowedIPs": ["100.64.0.2/32"], "Endpoints": ["192.0.2.2:41641"],
  "HomeZUZU": 1, "Cap": 100, "KeyExpiry": "2030-01-01T00:00:00Z", "CapMap": {"c1": [1]}})";

// A decoding error fails the test but doesn't stop it; the node is returned with whatever was
// decoded.
Node pdNode(std::string_view json) {
  Node n;
  Error err = wire::Unmarshal(json, &n);
  EXPECT_FALSE(err) << err.Message();
  return n;
}

// kPdBase with the members of `extra` merged over it.
Node pdVariant(std::string_view extra) {
  Node n = pdNode(kPdBase);
  // Decoding merges maps into what is there; a CapMap in extra replaces it.
  if (extra.find("\"CapMap\"") != std::string_view::npos) n.CapMap.reset();
  // Members that extra doesn't name keep their base values, so "{}" gives the base peer itself.
  Error err = wire::Unmarshal(extra, &n);
  EXPECT_FALSE(err) << err.Message();
  return n;
}

TEST(PeerChangeDiff, EveryNodeFieldIsClassified) {
  // A new Node field fails here until peerChangeDiff knows how to treat it.
  std::span<const std::string_view> names = getNodeFields();
  // Pins the number of fields, so adding or removing one needs a deliberate edit here as well as
  // in the classification table.
  EXPECT_EQ(names.size(), 37u);
  for (std::string_view name : names) EXPECT_TRUE(nodeFieldClassified(name)) << "unhandled field: " << name;
  // Proves that the check can fail; otherwise the loop above would pass even if each name were
  // accepted.
  EXPECT_FALSE(nodeFieldClassified("NoSuchField"));
  EXPECT_EQ(names.front(), "ID");
  // Pins a position as well as the count, because declaration order decides which field is
  // reported when several block a patch.
  EXPECT_EQ(names[13], "LegacyZUZUString");
}

TEST(PeerChangeDiff, Table) {
  // Both extras are merged over the base separately, so now_extra doesn't build on was_extra. A
  // field set only in was_extra falls back to its base value, or to absent, in the new record.
  struct Case {
    const char* name;
    std::string_view was_extra;  // merged over kPdBase
    std::string_view now_extra;
    bool ok;
    std::string want;  // the patch's JSON, "null" for none, or the miss reason
  };
  // Cases with ok true expect a patch or "null", and cases with ok false expect the name of the
  // blocking field. Where two fields differ, as in "first miss only", the one declared earlier is
  // expected.
  const Case cases[] = {
      {"equal", "{}", "{}", true, "null"},
      {"display names ignored", "{}", R"({"ComputedName": "x", "Capabilities": ["z"], "DataPlaneAuditLogID": "q"})",
       true, "null"},
      {"endpoints", "{}", R"({"Endpoints": ["192.0.2.9:1"]})", true,
       R"({"NodeID":2,"Endpoints":["192.0.2.9:1"]})"},
      {"endpoints and name", "{}", R"({"Endpoints": ["192.0.2.9:1"], "Name": "other."})", false, "Name"},
      {"key expiry and home relay", "{}", R"({"KeyExpiry": "2031-01-01T00:00:00Z", "HomeZUZU": 3})", true,
       R"({"NodeID":2,"ZUZURegion":3,"KeyExpiry":"2031-01-01T00:00:00Z"})"},
      {"same instant other zone", "{}", R"({"KeyExpiry": "2030-01-01T01:00:00+01:00"})", true, "null"},
      {"online absent to true", "{}", R"({"Online": true})", true, "null"},
      {"online false to true", R"({"Online": false})", R"({"Online": true})", true,
       R"({"NodeID":2,"Online":true})"},
      {"last seen one side", R"({"LastSeen": "2030-01-01T00:00:00Z"})", "{}", true, "null"},
      {"last seen both", R"({"LastSeen": "2030-01-01T00:00:00Z"})", R"({"LastSeen": "2030-01-02T00:00:00Z"})", true,
       R"({"NodeID":2,"LastSeen":"2030-01-02T00:00:00Z"})"},
      {"cap version", "{}", R"({"Cap": 101})", true, R"({"NodeID":2,"Cap":101})"},
      {"capmap absent to one", R"({"CapMap": null})", R"({"CapMap": {"c2": ["x"]}})", true,
       R"({"NodeID":2,"CapMap":{"c2":["x"]}})"},
      {"capmap value differs", "{}", R"({"CapMap": {"c1": [2]}})", true, R"({"NodeID":2,"CapMap":{"c1":[2]}})"},
      {"capmap name differs", "{}", R"({"CapMap": {"c9": [1]}})", true, R"({"NodeID":2,"CapMap":{"c9":[1]}})"},
      {"capmap both empty", R"({"CapMap": {}})", R"({"CapMap": null})", true, "null"},
      {"key signature", "{}", R"({"KeySignature": "AQI="})", true, R"({"NodeID":2,"KeySignature":"AQI="})"},
      {"addresses", "{}", R"({"Addresses": ["100.64.0.9/32"]})", false, "Addresses"},
      {"allowed ips", "{}", R"({"AllowedIPs": ["100.64.0.9/32"]})", false, "AllowedIPs"},
      {"first miss only", "{}", R"({"StableID": "x", "Name": "y"})", false, "StableID"},
      {"hostinfo one side", "{}", R"({"Hostinfo": {"Hostname": "h"}})", false, "Hostinfo"},
      {"hostinfo equal", R"({"Hostinfo": {"Hostname": "h"}})", R"({"Hostinfo": {"Hostname": "h"}})", true, "null"},
      {"tags", "{}", R"({"Tags": ["tag:a"]})", false, "Tags"},
      {"masq one side", "{}", R"({"SelfNodeV4MasqAddrForThisPeer": "100.99.0.1"})", false,
       "SelfNodeV4MasqAddrForThisPeer"},
      {"jailed", "{}", R"({"IsJailed": true})", false, "IsJailed"},
      {"resolvers", "{}", R"({"ExitNodeDNSResolvers": [{"Addr": "1.1.1.1"}]})", false, "ExitNodeDNSResolvers"},
      // A zero or empty value in a patch means "unchanged": these keep the full record.
      {"home relay to zero", "{}", R"({"HomeZUZU": 0})", false, "HomeZUZU"},
      {"cap version to zero", "{}", R"({"Cap": 0})", false, "Cap"},
      {"signature removed", R"({"KeySignature": "AQI="})", "{}", false, "KeySignature"},
  };
  for (const Case& c : cases) {
    // Adds the case name to failure messages, since all cases share the same expectations.
    SCOPED_TRACE(c.name);
    NodeView was(pdVariant(c.was_extra));
    Node now = pdVariant(c.now_extra);
    std::vector<std::string> misses;
    // Collects each call instead of just the last, so the checks below also catch a miss that is
    // reported twice or reported along with a patch.
    auto [pc, ok] = peerChangeDiff(was, now, [&](std::string_view why) { misses.emplace_back(why); });
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_TRUE(misses.empty());
      // Compares the full JSON text, so an unexpected extra field in the patch fails the case too.
      EXPECT_EQ(pc ? *wire::Marshal(*pc) : std::string("null"), c.want);
    } else {
      EXPECT_FALSE(pc.has_value());
      EXPECT_EQ(misses, std::vector<std::string>{c.want});
    }
  }
  // Without a callback a miss still reports not ok.
  EXPECT_FALSE(peerChangeDiff(NodeView(pdNode(kPdBase)), pdVariant(R"({"Name": "z"})")).second);
}

TEST(PeerChangeDiff, PatchesKeepPresentEmptyValues) {
  // Applying the patch must clear the field, so present-and-empty differs
  // from absent here (the JSON form omits both).
  auto [eps, ok1] = peerChangeDiff(NodeView(pdNode(kPdBase)), pdVariant(R"({"Endpoints": []})"));
  // Stops the test here if there is no patch, because the lines below dereference it.
  ASSERT_TRUE(ok1 && eps);
  EXPECT_TRUE(eps->Endpoints.has_value());
  EXPECT_TRUE(eps->Endpoints->empty());
  // The untouched field must stay absent; if it were present and empty, applying this patch would
  // wipe the peer's capabilities.
  EXPECT_FALSE(eps->CapMap.has_value());

  // The base has one capability and the new record none, so the sizes differ, 1 against 0, and
  // diffCapMap takes the branch that creates an empty map.
  auto [caps, ok2] = peerChangeDiff(NodeView(pdNode(kPdBase)), pdVariant(R"({"CapMap": null})"));
  ASSERT_TRUE(ok2 && caps);
  EXPECT_TRUE(caps->CapMap.has_value());
  EXPECT_TRUE(caps->CapMap->empty());
  EXPECT_FALSE(caps->Endpoints.has_value());
}

// Adds a second capability to the source node after the diff. The patch must still hold one entry;
// if it shared the map with the node, it would show two.
TEST(PeerChangeDiff, CapMapPatchIsACopy) {
  Node now = pdVariant(R"({"CapMap": {"c2": ["x"]}})");
  auto [pc, ok] = peerChangeDiff(NodeView(pdNode(kPdBase)), now);
  ASSERT_TRUE(ok && pc);
  (*now.CapMap)[corvcfg::nodecap::Cap("c3")];
  EXPECT_EQ(pc->CapMap->size(), 1u);
}

// Provides a session whose self node is 1 and whose stored peers are 2, the base peer, and 3,
// which has little more than an address.
class PatchifyTest : public ::testing::Test {
 protected:
  // This first response makes the session publish one full map, which is why later checks on
  // u.st.maps start from 1 and not 0.
  void SetUp() override {
    mstest::Feed(ms, std::string(R"({"Node": {"ID": 1, "Name": "self.corv.example.net.", "Addresses": ["100.64.0.1/32"]},
                                    "Peers": [)") +
                         std::string(kPdBase) + R"(, {"ID": 3, "Addresses": ["100.64.0.3/32"]}]})");
  }
  // The knobs are environment settings that outlive the fixture, so a test that turns one on would
  // otherwise affect those that run after it.
  void TearDown() override {
    envknob::Setenv("QV_DEBUG_PATCHIFY_PEER_MISS", "");
    envknob::Setenv("QV_DEBUG_PATCHIFY_PEER", "");
  }
  // Runs upgradeNode on each record, as peerChangeDiff requires of its callers. The JSON must
  // contain PeersChanged with no null entries, because both are dereferenced without a check.
  corvcfg::MapResponse Response(std::string_view json) {
    corvcfg::MapResponse r;
    EXPECT_FALSE(wire::Unmarshal(json, &r));
    for (wire::Ref<Node>& n : *r.PeersChanged) upgradeNode(&*n);
    return r;
  }

  // Declared before the session, which receives its address: members are built in this order and
  // destroyed in reverse, so the updater outlives its user.
  mstest::Updater<true, true, true> u;
  mapSession ms{key::NewNode(), &u, nullptr};
};

TEST_F(PatchifyTest, IdenticalPeerIsDroppedAndCountedTwice) {
  // The counters belong to the whole process and may already have been raised by other tests, so
  // only the increase is checked.
  const int64_t peer = metrics().PatchifiedPeer->Value();
  const int64_t equal = metrics().PatchifiedPeerEqual->Value();
  corvcfg::MapResponse r = Response(std::string(R"({"PeersChanged": [)") + std::string(kPdBase) + "]}");
  ms.patchifyPeersChanged(&r);
  EXPECT_FALSE(r.PeersChanged.has_value());
  EXPECT_FALSE(r.PeersChangedPatch.has_value());
  EXPECT_EQ(metrics().PatchifiedPeer->Value(), peer + 1);
  EXPECT_EQ(metrics().PatchifiedPeerEqual->Value(), equal + 1);
}

TEST_F(PatchifyTest, EndpointsOnlyBecomeOnePatch) {
  std::vector<std::string> logs;
  // Catches the session's log lines; the knob set below should produce exactly one for the single
  // changed peer.
  ms.logf = logger::FromLines([&](std::string_view l) { logs.emplace_back(l); });
  envknob::Setenv("QV_DEBUG_PATCHIFY_PEER", "true");
  Node n = pdVariant(R"({"Endpoints": ["192.0.2.9:1"]})");
  corvcfg::MapResponse r = Response(std::string(R"({"PeersChanged": [)") + *wire::Marshal(n) + "]}");
  ms.patchifyPeersChanged(&r);
  EXPECT_FALSE(r.PeersChanged.has_value());
  ASSERT_EQ(r.PeersChangedPatch->size(), 1u);
  EXPECT_EQ(*wire::Marshal((*r.PeersChangedPatch)[0]), R"({"NodeID":2,"Endpoints":["192.0.2.9:1"]})");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], R"(debug: patchifyPeer[ID=2]: {"NodeID":2,"Endpoints":["192.0.2.9:1"]})");
}

TEST_F(PatchifyTest, MissesKeepTheFullRecordAndAreCountedWhenAsked) {
  const int64_t name_before = patchifyMissCount("Name");
  const int64_t nf_before = patchifyMissCount("peer_not_found");
  // Peer 2 is blocked by its new name, and peer 9 isn't stored in the session, which gives one
  // miss of each kind.
  corvcfg::MapResponse r = Response(R"({"PeersChanged": [)" + *wire::Marshal(pdVariant(R"({"Endpoints": [], "Name": "x."})")) +
                                    R"(, {"ID": 9, "Addresses": ["100.64.0.9/32"]}]})");
  ms.patchifyPeersChanged(&r);
  EXPECT_EQ(r.PeersChanged->size(), 2u);
  EXPECT_EQ(patchifyMissCount("Name"), name_before) << "counted without the knob";

  envknob::Setenv("QV_DEBUG_PATCHIFY_PEER_MISS", "true");
  // The same response can be used again because the first pass left both records in it.
  ms.patchifyPeersChanged(&r);
  ASSERT_EQ(r.PeersChanged->size(), 2u);
  EXPECT_EQ((*r.PeersChanged)[0]->ID, corvcfg::NodeID(2));
  EXPECT_EQ((*r.PeersChanged)[1]->ID, corvcfg::NodeID(9));
  EXPECT_FALSE(r.PeersChangedPatch.has_value());
  // Rises by one although Endpoints was changed as well, because the diff stops at Name.
  EXPECT_EQ(patchifyMissCount("Name"), name_before + 1);
  EXPECT_EQ(patchifyMissCount("peer_not_found"), nf_before + 1);
  std::shared_ptr<metrics::Var> published = metrics::Get("counter_patchify_miss");
  ASSERT_NE(published, nullptr);
  EXPECT_NE(published->String().find("\"Name\""), std::string::npos);
}

TEST_F(PatchifyTest, GeneratedPatchesFollowTheServersOwn) {
  corvcfg::MapResponse r = Response(
      R"({"PeersChangedPatch": [{"NodeID": 3, "Online": true}], "PeersChanged": [)" +
      *wire::Marshal(pdVariant(R"({"Endpoints": ["192.0.2.9:1"]})")) + R"(, {"ID": 3, "Addresses": ["100.64.0.3/32"],
      "HomeZUZU": 4}]})");
  // Peer 3 goes from no home region to 4, so it gains a generated patch besides the one the server
  // sent for it.
  ms.patchifyPeersChanged(&r);
  EXPECT_FALSE(r.PeersChanged.has_value());
  ASSERT_EQ(r.PeersChangedPatch->size(), 3u);
  // The server's patch stays first, followed by the generated ones in the order of PeersChanged:
  // 3, then 2, then 3 again.
  EXPECT_EQ((*r.PeersChangedPatch)[0]->NodeID, corvcfg::NodeID(3));
  EXPECT_TRUE((*r.PeersChangedPatch)[0]->Online.has_value());
  EXPECT_EQ((*r.PeersChangedPatch)[1]->NodeID, corvcfg::NodeID(2));
  EXPECT_EQ((*r.PeersChangedPatch)[2]->NodeID, corvcfg::NodeID(3));
  EXPECT_EQ((*r.PeersChangedPatch)[2]->ZUZURegion, corvcfg::ZUZURegionID(4));
}

TEST_F(PatchifyTest, EndpointChangeThroughTheSessionTravelsAsAMutation) {
  mstest::Feed(ms, R"({"PeersChanged": [)" + *wire::Marshal(pdVariant(R"({"Endpoints": ["192.0.2.9:1"]})")) + "]}");
  // The change reaches the updater as one delta holding one mutation, and the map count checked
  // below stays at the one from SetUp.
  ASSERT_EQ(u.st.deltas.size(), 1u);
  ASSERT_EQ(u.st.deltas[0].size(), 1u);
  const auto* eps = u.st.deltas[0][0].As<netmap::NodeMutationEndpoints>();
  ASSERT_NE(eps, nullptr);
  EXPECT_EQ(eps->Endpoints->at(0).String(), "192.0.2.9:1");
  // The session's own copy must change too, or the next diff would compare against old endpoints.
  EXPECT_EQ(ms.sortedPeers()[0]->Endpoints->at(0).String(), "192.0.2.9:1");
  EXPECT_EQ(u.st.maps.size(), 1u);

  // A KeyExpiry patch cannot travel as a mutation: a full map carries it.
  mstest::Feed(ms, R"({"PeersChanged": [)" + *wire::Marshal(pdVariant(R"({"Endpoints": ["192.0.2.9:1"],
      "KeyExpiry": "2031-01-01T00:00:00Z"})")) + "]}");
  // The endpoints repeat what the session already applied, so KeyExpiry is the only difference,
  // and it brings a second full map.
  ASSERT_EQ(u.st.maps.size(), 2u);
  // 1924992000 is midnight UTC on 1 January 2031 in Unix seconds, the expiry sent above.
  EXPECT_EQ(u.st.maps[1]->Peers->at(0)->KeyExpiry.Unix(), 1924992000);
}

}  // namespace
}  // namespace halvern::controlclient
