#include "control/controlclient/map_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "control/controlclient/map_session_test_util.h"
#include "control/controlclient/settings.h"
#include "envknob/envknob.h"
#include "qvtime/fake_clock.h"

namespace halvern::controlclient {
namespace {

using corvcfg::NodeID;
using mstest::Feed;
using mstest::Updater;

// The first response of every run: the self node and three peers.
constexpr std::string_view kMsFirst = R"({
  "Node": {"ID": 1, "StableID": "n1", "Name": "self.corv.example.net.", "User": 7,
           "Addresses": ["100.64.0.1/32"], "MachineAuthorized": true, "Capabilities": ["cap-a"]},
  "Peers": [
    {"ID": 2, "Name": "p2.corv.example.net.", "User": 7, "Addresses": ["100.64.0.2/32"],
     "Endpoints": ["192.0.2.2:41641"], "HomeZUZU": 1},
    {"ID": 3, "Name": "p3.corv.example.net.", "User": 8, "Sharer": 9, "Addresses": ["100.64.0.3/32"],
     "Endpoints": ["192.0.2.3:41641"], "HomeZUZU": 1},
    {"ID": 4, "Name": "p4.corv.example.net.", "User": 7, "Addresses": ["100.64.0.4/32"]}
  ],
  "UserProfiles": [{"ID": 7, "LoginName": "a@example.com", "DisplayName": "A"},
                   {"ID": 8, "LoginName": "b@example.com", "DisplayName": "B"},
                   {"ID": 9, "LoginName": "c@example.com", "DisplayName": "C"}]
})";

std::vector<int64_t> msPeerIDs(const netmap::NetworkMap& nm) {
  std::vector<int64_t> out;
  for (const corvcfg::NodeView& p : *nm.Peers) out.push_back(p->ID.value());
  return out;
}

std::vector<std::string> msRuleSources(const views::Slice<corvcfg::FilterRule>& rules) {
  std::vector<std::string> out;
  for (const corvcfg::FilterRule& r : rules) out.push_back(r.SrcIPs->empty() ? "" : (*r.SrcIPs)[0]);
  return out;
}

std::string msRule(std::string_view src) {
  return std::string(R"([{"SrcIPs":[")") + std::string(src) + R"("],"DstPorts":[{"IP":"*","Ports":{"First":22,"Last":22}}]}])";
}

// ---- peers ----

TEST(MapSessionPeers, RemovalAloneTravelsAsOneMutation) {
  Updater<true, true, true> u;
  mapSession ms(key::NewNode(), &u, std::make_shared<controlknobs::Knobs>());
  Feed(ms, kMsFirst);
  ASSERT_EQ(u.st.maps.size(), 1u);
  Feed(ms, R"({"PeersRemoved": [3]})");
  EXPECT_EQ(u.st.maps.size(), 1u);
  ASSERT_EQ(u.st.deltas.size(), 1u);
  ASSERT_EQ(u.st.deltas[0].size(), 1u);
  const auto* rm = u.st.deltas[0][0].As<netmap::NodeMutationRemove>();
  ASSERT_NE(rm, nullptr);
  EXPECT_EQ(rm->ID, NodeID(3));
  EXPECT_EQ(ms.sortedPeers().size(), 2u);
}

TEST(MapSessionPeers, RemovalWithDeltasDisabledBuildsAFullMap) {
  Updater<true, true, true> u;
  auto knobs = std::make_shared<controlknobs::Knobs>();
  mapSession ms(key::NewNode(), &u, knobs);
  Feed(ms, kMsFirst);
  knobs->DisableDeltaUpdates = true;
  Feed(ms, R"({"PeersRemoved": [3]})");
  EXPECT_TRUE(u.st.deltas.empty());
  ASSERT_EQ(u.st.maps.size(), 2u);
  EXPECT_EQ(msPeerIDs(*u.st.maps[1]), (std::vector<int64_t>{2, 4}));
}

TEST(MapSessionPeers, CompleteListReplacesAndIgnoresIncrementalFields) {
  Updater<true, true, true> u;
  mapSession ms(key::NewNode(), &u, nullptr);
  Feed(ms, kMsFirst);
  Feed(ms, R"({"Peers": [{"ID": 4, "Addresses": ["100.64.0.4/32"]}, {"ID": 2, "Addresses": ["100.64.0.2/32"]}],
               "PeersChanged": [{"ID": 5, "Addresses": ["100.64.0.5/32"]}], "PeersRemoved": [2],
               "OnlineChange": {"4": true}})");
  ASSERT_EQ(u.st.maps.size(), 2u);
  EXPECT_EQ(msPeerIDs(*u.st.maps[1]), (std::vector<int64_t>{2, 4}));
  EXPECT_FALSE(u.st.maps[1]->Peers->at(1)->Online.has_value());
}

TEST(MapSessionPeers, PresentEmptyListKeepsPeersButBuildsFullMap) {
  Updater<true, true, true> u;
  mapSession ms(key::NewNode(), &u, nullptr);
  Feed(ms, kMsFirst);
  Feed(ms, R"({"Peers": []})");
  EXPECT_TRUE(u.st.deltas.empty());
  ASSERT_EQ(u.st.maps.size(), 2u);
  EXPECT_EQ(msPeerIDs(*u.st.maps[1]), (std::vector<int64_t>{2, 3, 4}));
}

TEST(MapSessionPeers, SeenOnlineAndPatchesStoreNewCopies) {
  auto clock = qvtime::FakeClock::New();
  Updater<true, true, true> u;
  mapSession ms(key::NewNode(), &u, nullptr);
  ms.altClock = clock;
  Feed(ms, kMsFirst);
  const corvcfg::NodeView before = ms.sortedPeers()[0];
  const int64_t zuzu = metrics().PatchZUZU->Value();
  const int64_t eps = metrics().PatchEndpoints->Value();
  Feed(ms, R"({"PeerSeenChange": {"2": true, "3": false, "99": true}, "OnlineChange": {"2": true, "98": false},
               "PeersChangedPatch": [{"NodeID": 2, "ZUZURegion": 4, "Endpoints": ["192.0.2.9:1"]},
                                     {"NodeID": 97, "ZUZURegion": 2}]})");
  EXPECT_TRUE(u.st.maps.size() == 1u) << "peer-only changes travel as mutations";
  std::vector<corvcfg::NodeView> peers = ms.sortedPeers();
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_NE(peers[0].get(), before.get());
  EXPECT_EQ(before->HomeZUZU, corvcfg::ZUZURegionID(1)) << "the old record was edited in place";
  EXPECT_EQ(peers[0]->HomeZUZU, corvcfg::ZUZURegionID(4));
  EXPECT_EQ(peers[0]->Endpoints->size(), 1u);
  ASSERT_TRUE(peers[0]->Online.has_value());
  EXPECT_TRUE(*peers[0]->Online);
  ASSERT_TRUE(peers[0]->LastSeen.has_value());
  EXPECT_TRUE(peers[0]->LastSeen->Equal(clock->Now()));
  EXPECT_FALSE(peers[1]->LastSeen.has_value());
  EXPECT_EQ(metrics().PatchZUZU->Value(), zuzu + 1);
  EXPECT_EQ(metrics().PatchEndpoints->Value(), eps + 1);
}

// ---- packet filters ----

TEST(MapSessionFilters, StarNullDropsEverythingBeforeTheNamedOnes) {
  Updater<true, true, true> u;
  mapSession ms(key::NewNode(), &u, nullptr);
  Feed(ms, kMsFirst);
  Feed(ms, R"({"PacketFilters": {"old": )" + msRule("100.64.0.8") + "}}");
  Feed(ms, R"({"PacketFilter": )" + msRule("100.64.0.9") + R"(, "PacketFilters": {"*": null, "x": )" +
               msRule("100.64.0.2") + "}}");
  EXPECT_EQ(msRuleSources(ms.lastPacketFilterRules), (std::vector<std::string>{"100.64.0.2"}));
  ASSERT_EQ(u.st.filters.size(), 2u);
  EXPECT_EQ(msRuleSources(u.st.filters.back()), (std::vector<std::string>{"100.64.0.2"}));
  EXPECT_EQ(ms.lastParsedPacketFilter.size(), 1u);
}

TEST(MapSessionFilters, NamesCombineInByteOrderAndNullRemoves) {
  Updater<false, false, false> u;
  mapSession ms(key::NewNode(), &u, nullptr);
  Feed(ms, kMsFirst);
  Feed(ms, R"({"PacketFilter": )" + msRule("100.64.0.9") + R"(, "PacketFilters": {"a": )" + msRule("100.64.0.2") +
               R"(, "c": )" + msRule("100.64.0.3") + "}}");
  EXPECT_EQ(msRuleSources(u.st.maps.back()->PacketFilterRules),
            (std::vector<std::string>{"100.64.0.2", "100.64.0.9", "100.64.0.3"}));
  EXPECT_EQ(u.st.maps.back()->PacketFilter->size(), 3u);
  Feed(ms, R"({"PacketFilters": {"c": null}})");
  EXPECT_EQ(msRuleSources(u.st.maps.back()->PacketFilterRules), (std::vector<std::string>{"100.64.0.2", "100.64.0.9"}));
}

// ---- display messages and health ----

TEST(MapSessionMessages, StarClearedMessagesFallBackToHealth) {
  Updater<false, false, false> u;
  mapSession ms(key::NewNode(), &u, nullptr);
  Feed(ms, kMsFirst);
  Feed(ms, R"({"Health": ["disk on fire"],
               "DisplayMessages": {"m1": {"Title": "T", "Text": "X", "Severity": "high"}}})");
  ASSERT_TRUE(u.st.maps.back()->DisplayMessages.has_value());
  EXPECT_EQ(u.st.maps.back()->DisplayMessages->size(), 1u);
  EXPECT_TRUE(u.st.maps.back()->DisplayMessages->contains(corvcfg::DisplayMessageID("m1")));

  Feed(ms, R"({"DisplayMessages": {"*": null}})");
  const auto& msgs = *u.st.maps.back()->DisplayMessages;
  ASSERT_EQ(msgs.size(), 1u);
  const std::string id = msgs.begin()->first.str();
  EXPECT_EQ(id, "health-" + strhash("disk on fire"));
  const corvcfg::DisplayMessage& m = msgs.begin()->second;
  EXPECT_EQ(m.Title, "Coordination server reports an issue");
  EXPECT_EQ(m.Text, "The coordination server is reporting a health issue: disk on fire");
  EXPECT_EQ(m.Severity.str(), "medium");
  EXPECT_FALSE(m.ImpactsConnectivity);
  EXPECT_FALSE(m.PrimaryAction.has_value());

  Feed(ms, R"({"Health": []})");
  EXPECT_FALSE(u.st.maps.back()->DisplayMessages.has_value());
}

TEST(MapSessionMessages, HealthIDIsSha256Hex) {
  const std::string h = strhash("x");
  ASSERT_EQ(h.size(), 64u);
  EXPECT_EQ(h, "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// ---- relay map and nodes ----

TEST(MapSessionRelay, RegionlessMapKeepsOldRegionsAndNullRegionsDrop) {
  Updater<false, false, false> u;
  mapSession ms(key::NewNode(), &u, nullptr);
  Feed(ms, kMsFirst);
  Feed(ms, R"({"ZUZUMap": {"HomeParams": {"RegionScore": {"1": 0.5}}, "OmitDefaultRegions": true,
               "Regions": {"1": {"RegionID": 1, "RegionCode": "r1"}, "2": null}}})");
  auto first = u.st.maps.back()->ZUZUMap;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->RegionIDs(), (std::vector<corvcfg::ZUZURegionID>{1}));

  Feed(ms, R"({"ZUZUMap": {"HomeParams": {}}})");
  auto second = u.st.maps.back()->ZUZUMap;
  EXPECT_EQ(second->RegionIDs(), (std::vector<corvcfg::ZUZURegionID>{1}));
  EXPECT_TRUE(second->OmitDefaultRegions);
  ASSERT_TRUE(second->HomeParams.has_value());
  EXPECT_EQ(second->HomeParams->RegionScore->size(), 1u) << "the old scores are kept";
  EXPECT_EQ(first->RegionIDs(), (std::vector<corvcfg::ZUZURegionID>{1})) << "handed-out map changed";
  EXPECT_EQ(u.st.maps[u.st.maps.size() - 2]->ZUZUMap, first);
}

TEST(MapSessionRelay, EmulatorKeepsOnlyLowestRegionHomeable) {
  corvcfg::ZUZUMap m;
  wire::Unmarshal(R"({"Regions": {"3": {"RegionID": 3}, "5": {"RegionID": 5},
                                 "1": {"RegionID": 1, "NoMeasureNoHome": true}}})",
                  &m);
  keepLowestZUZURegionHomeable(&m);
  EXPECT_TRUE((*m.Regions)[1]->NoMeasureNoHome);
  EXPECT_FALSE((*m.Regions)[3]->NoMeasureNoHome);
  EXPECT_TRUE((*m.Regions)[5]->NoMeasureNoHome);
}

TEST(MapSessionNodes, UpgradeNodeTable) {
  struct Case {
    const char* name;
    std::string_view json;
    int64_t home;
    std::vector<std::string> allowed;  // "absent" for an absent list
  };
  const Case cases[] = {
      {"legacy relay address", R"({"ZUZU": "127.3.3.40:5", "Addresses": ["100.64.0.5/32"]})", 5, {"100.64.0.5/32"}},
      {"legacy other host", R"({"ZUZU": "127.3.3.41:5"})", 0, {"absent"}},
      {"legacy bad port", R"({"ZUZU": "127.3.3.40:x5"})", 0, {"absent"}},
      {"home already set", R"({"ZUZU": "127.3.3.40:5", "HomeZUZU": 2})", 2, {"absent"}},
      {"allowed kept", R"({"Addresses": ["100.64.0.5/32"], "AllowedIPs": ["10.0.0.0/8"]})", 0, {"10.0.0.0/8"}},
      {"present empty allowed kept", R"({"Addresses": ["100.64.0.5/32"], "AllowedIPs": []})", 0, {}},
      {"peer-API-only", R"({"UnsignedPeerAPIOnly": true, "Addresses": ["100.64.0.5/32"], "AllowedIPs": ["0.0.0.0/0"]})",
       0, {"100.64.0.5/32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvcfg::Node n;
    ASSERT_FALSE(wire::Unmarshal(c.json, &n));
    upgradeNode(&n);
    EXPECT_EQ(n.HomeZUZU.value(), c.home);
    EXPECT_TRUE(n.LegacyZUZUString.empty());
    std::vector<std::string> allowed;
    if (!n.AllowedIPs) allowed.push_back("absent");
    for (const netip::Prefix& p : *n.AllowedIPs) allowed.push_back(p.String());
    EXPECT_EQ(allowed, c.allowed);
  }
  upgradeNode(nullptr);
}

TEST(MapSessionNodes, SelfNodeUpgradedAndCapsFolded) {
  Updater<false, false, false> u;
  auto knobs = std::make_shared<controlknobs::Knobs>();
  mapSession ms(key::NewNode(), &u, knobs);
  Feed(ms, R"({"Node": {"ID": 1, "Name": "self.corv.example.net.", "ZUZU": "127.3.3.40:5",
               "Addresses": ["100.64.0.1/32"], "Capabilities": ["disable-delta-updates"],
               "CapMap": {"cap-b": null}}})");
  const netmap::NetworkMap& nm = *u.st.maps.back();
  EXPECT_EQ(nm.SelfNode->HomeZUZU, corvcfg::ZUZURegionID(5));
  EXPECT_EQ(nm.SelfNode->AllowedIPs->size(), 1u);
  EXPECT_EQ(nm.SelfNode->ComputedName, "self");
  EXPECT_TRUE(nm.AllCaps.Contains(corvcfg::nodecap::Cap("disable-delta-updates")));
  EXPECT_TRUE(nm.AllCaps.Contains(corvcfg::nodecap::Cap("cap-b")));
  EXPECT_TRUE(knobs->DisableDeltaUpdates.load());
}

TEST(MapSessionNodes, DebugStripKnobs) {
  Updater<false, false, false> u;
  mapSession ms(key::NewNode(), &u, nullptr);
  envknob::Setenv("QV_DEBUG_STRIP_ENDPOINTS", "true");
  envknob::Setenv("QV_DEBUG_STRIP_HOME_ZUZU", "true");
  envknob::Setenv("QV_DEBUG_STRIP_CAPS", "true");
  Feed(ms, kMsFirst);
  envknob::Setenv("QV_DEBUG_STRIP_ENDPOINTS", "");
  envknob::Setenv("QV_DEBUG_STRIP_HOME_ZUZU", "");
  envknob::Setenv("QV_DEBUG_STRIP_CAPS", "");
  const netmap::NetworkMap& nm = *u.st.maps.back();
  EXPECT_TRUE(nm.AllCaps.Len() == 0);
  for (const corvcfg::NodeView& p : *nm.Peers) {
    EXPECT_FALSE(p->Endpoints.has_value());
    EXPECT_TRUE(p->HomeZUZU.IsZero());
  }
  Feed(ms, kMsFirst);
  EXPECT_EQ(u.st.maps.back()->Peers->at(0)->Endpoints->size(), 1u);
  EXPECT_TRUE(u.st.maps.back()->AllCaps.Contains(corvcfg::nodecap::Cap("cap-a")));
}

TEST(MapSessionNodes, PeerOnlyPeersGetDisplayNamesFromStoredSelf) {
  Updater<true, true, true> u;
  mapSession ms(key::NewNode(), &u, nullptr);
  Feed(ms, kMsFirst);
  Feed(ms, R"({"PeersChanged": [{"ID": 6, "Name": "p6.corv.example.net.", "Addresses": ["100.64.0.6/32"]}]})");
  ASSERT_EQ(u.st.deltas.size(), 1u);
  const auto* up = u.st.deltas[0][0].As<netmap::NodeMutationUpsert>();
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->Node->ComputedName, "p6");
  EXPECT_EQ(up->Node->AllowedIPs->size(), 1u);
  EXPECT_EQ(up->Node.get(), ms.sortedPeers().back().get()) << "the upsert shares the stored record";
}

// ---- other state ----

TEST(MapSessionState, CollectServicesEmptyKeepsFalseClears) {
  Updater<false, false, false> u;
  mapSession ms(key::NewNode(), &u, nullptr);
  Feed(ms, kMsFirst);
  Feed(ms, R"({"CollectServices": true})");
  EXPECT_TRUE(u.st.maps.back()->CollectServices);
  Feed(ms, R"({"Domain": "corv.example.net"})");
  EXPECT_TRUE(u.st.maps.back()->CollectServices);
  EXPECT_EQ(u.st.maps.back()->Domain, "corv.example.net");
  Feed(ms, R"({"CollectServices": false})");
  EXPECT_FALSE(u.st.maps.back()->CollectServices);
  EXPECT_EQ(u.st.maps.back()->Domain, "corv.example.net");
}

TEST(MapSessionState, NetworkLockHead) {
  Updater<false, false, false> u;
  std::vector<std::string> logs;
  mapSession ms(key::NewNode(), &u, nullptr);
  ms.logf = logger::FromLines([&](std::string_view l) { logs.emplace_back(l); });
  Feed(ms, kMsFirst);
  EXPECT_FALSE(u.st.maps.back()->QKAEnabled);
  Feed(ms, R"({"QKAInfo": {"Head": ""}})");
  EXPECT_TRUE(u.st.maps.back()->QKAEnabled);
  Feed(ms, R"({"QKAInfo": {"Head": "not a hash"}})");
  EXPECT_FALSE(u.st.maps.back()->QKAEnabled);
  bool logged = false;
  for (const std::string& l : logs) logged = logged || l.starts_with("error unmarshalling QKAHead: ");
  EXPECT_TRUE(logged);
  Feed(ms, R"({"QKAInfo": {"Disabled": true}})");
  EXPECT_FALSE(u.st.maps.back()->QKAEnabled);
}

TEST(MapSessionState, UserProfilesOfSelfAndPeersOnly) {
  Updater<false, false, false> u;
  mapSession ms(key::NewNode(), &u, nullptr);
  Feed(ms, kMsFirst);
  Feed(ms, R"({"UserProfiles": [{"ID": 10, "LoginName": "z@example.com"}]})");
  const auto& profiles = *u.st.maps.back()->UserProfiles;
  EXPECT_EQ(profiles.size(), 3u);
  EXPECT_FALSE(profiles.contains(corvcfg::UserID(10)));
  EXPECT_TRUE(ms.lastUserProfile.contains(corvcfg::UserID(10)));
}

TEST(MapSessionState, SummaryPrintsAtMostEveryFiveMinutes) {
  auto clock = qvtime::FakeClock::New();
  Updater<false, false, false> u;
  int printed = 0;
  mapSession ms(key::NewNode(), &u, nullptr);
  ms.altClock = clock;
  ms.logf = logger::FromLines([&](std::string_view l) {
    if (l.starts_with("[v1] new network map (periodic):\n")) ++printed;
  });
  Feed(ms, kMsFirst);
  EXPECT_EQ(printed, 1);
  clock->Advance(4 * kMinute);
  Feed(ms, R"({"Domain": "x"})");
  EXPECT_EQ(printed, 1);
  clock->Advance(1 * kMinute);
  Feed(ms, R"({"Domain": "y"})");
  EXPECT_EQ(printed, 2);
}

TEST(MapSessionState, DebugHookErrorAppliesNothing) {
  Updater<false, false, false> u;
  mapSession ms(key::NewNode(), &u, nullptr);
  Feed(ms, kMsFirst);
  ms.onDebug = [](const Context&, const corvcfg::Debug&) { return Error::New("exit"); };
  corvcfg::MapResponse r;
  ASSERT_FALSE(wire::Unmarshal(R"({"Debug": {"DisableLogTail": true}, "PeersRemoved": [2], "Domain": "d"})", &r));
  Error err = ms.HandleNonKeepAliveMapResponse(Background(), &r);
  EXPECT_EQ(err.Message(), "exit");
  EXPECT_EQ(u.st.maps.size(), 1u);
  EXPECT_EQ(ms.sortedPeers().size(), 3u);
  EXPECT_TRUE(ms.lastDomain.empty());
}

TEST(MapSessionState, SelfNodeChangedHookGetsTheMap) {
  Updater<true, true, true> u;
  mapSession ms(key::NewNode(), &u, nullptr);
  int calls = 0;
  ms.onSelfNodeChanged = [&](const std::shared_ptr<const netmap::NetworkMap>& nm) {
    ++calls;
    EXPECT_TRUE(nm->SelfNode.Valid());
  };
  Feed(ms, kMsFirst);
  Feed(ms, R"({"Domain": "d"})");
  EXPECT_EQ(calls, 1);
}

TEST(MapSessionState, ForceProxyDNSMarksEveryMap) {
  Updater<false, false, false> u;
  mapSession ms(key::NewNode(), &u, nullptr);
  envknob::Setenv("QV_DEBUG_PROXY_DNS", "true");
  Feed(ms, kMsFirst);
  envknob::Setenv("QV_DEBUG_PROXY_DNS", "");
  EXPECT_TRUE(u.st.maps.back()->DNS.Proxied);
  EXPECT_FALSE(ms.lastDNSConfig.Proxied);
  Feed(ms, R"({"Domain": "d"})");
  EXPECT_FALSE(u.st.maps.back()->DNS.Proxied);
}

// ---- the updater's interfaces and answers ----

TEST(MapSessionUpdater, OfferedInterfacesAndAnswers) {
  struct Case {
    const char* name;
    std::unique_ptr<mstest::AnyUpdater> u;
    bool delta_ok, filter_ok, profile_ok;
    size_t maps, deltas, filters, profiles;
  };
  using mstest::Make;
  Case cases[] = {
      {"all true", Make<true, true, true>(), true, true, true, 0, 1, 1, 1},
      {"no delta interface", Make<false, true, true>(), true, true, true, 1, 0, 0, 0},
      {"no filter interface", Make<true, false, true>(), true, true, true, 1, 0, 0, 0},
      {"filter false", Make<true, true, true>(), true, false, true, 1, 0, 1, 0},
      {"no profile interface", Make<true, true, false>(), true, true, true, 1, 0, 1, 0},
      {"profile false", Make<true, true, true>(), true, true, false, 1, 0, 1, 1},
      {"delta false", Make<true, true, true>(), false, true, true, 1, 1, 1, 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    mstest::State& st = c.u->state();
    mapSession ms(key::NewNode(), c.u->updater(), nullptr);
    Feed(ms, kMsFirst);
    st = mstest::State();
    st.delta_ok = c.delta_ok;
    st.filter_ok = c.filter_ok;
    st.profile_ok = c.profile_ok;
    Feed(ms, R"({"PeersRemoved": [3], "PacketFilter": )" + msRule("100.64.0.2") +
                 R"(, "UserProfiles": [{"ID": 8, "LoginName": "b2@example.com"}]})");
    EXPECT_EQ(st.maps.size(), c.maps);
    EXPECT_EQ(st.deltas.size(), c.deltas);
    EXPECT_EQ(st.filters.size(), c.filters);
    EXPECT_EQ(st.profiles.size(), c.profiles);
    if (!st.profiles.empty()) {
      EXPECT_EQ(st.profiles[0].at(corvcfg::UserID(8))->LoginName, "b2@example.com");
    }
    if (c.maps == 1) {
      EXPECT_EQ(msPeerIDs(*st.maps[0]), (std::vector<int64_t>{2, 4}));
      EXPECT_EQ(msRuleSources(st.maps[0]->PacketFilterRules), (std::vector<std::string>{"100.64.0.2"}));
    }
  }
}

TEST(MapSessionUpdater, UpsertsHandOnProfilesOfUserAndSharer) {
  Updater<true, true, true> u;
  mapSession ms(key::NewNode(), &u, nullptr);
  Feed(ms, kMsFirst);
  // The first response's profiles were offered too, before its full map.
  EXPECT_EQ(u.st.profiles.size(), 1u);
  u.st = mstest::State();
  Feed(ms, R"({"PeersChanged": [{"ID": 6, "User": 8, "Sharer": 9, "Addresses": ["100.64.0.6/32"]}]})");
  ASSERT_EQ(u.st.profiles.size(), 1u);
  EXPECT_EQ(u.st.profiles[0].size(), 2u);
  EXPECT_EQ(u.st.deltas.size(), 1u);
}

// ---- sharing ----

TEST(MapSessionSharing, HandedOutRecordsNeverChange) {
  Updater<true, true, true> u;
  mapSession ms(key::NewNode(), &u, nullptr);
  mstest::History history(&u.st);
  const std::string steps[] = {
      std::string(kMsFirst),
      R"({"PeersChanged": [{"ID": 2, "Name": "p2.corv.example.net.", "User": 7, "Addresses": ["100.64.0.2/32"],
                           "Endpoints": ["192.0.2.2:1"], "HomeZUZU": 1}]})",
      R"({"OnlineChange": {"2": true, "3": true}, "PeerSeenChange": {"4": true}})",
      R"({"PeersChangedPatch": [{"NodeID": 3, "ZUZURegion": 2, "Key": "nodekey:0000000000000000000000000000000000000000000000000000000000000001"}]})",
      R"({"PeersChanged": [{"ID": 5, "Addresses": ["100.64.0.5/32"]}], "PeersRemoved": [4]})",
      R"({"ZUZUMap": {"Regions": {"1": {"RegionID": 1}}}, "DNSConfig": {"Domains": ["a.example"]}})",
      R"({"ZUZUMap": {"Regions": {"2": {"RegionID": 2}}}, "DNSConfig": {"Domains": ["b.example"]},
          "SSHPolicy": {}})",
      R"({"PeersChanged": [{"ID": 3, "Name": "renamed.corv.example.net.", "Addresses": ["100.64.0.3/32"]}]})",
      R"({"Domain": "corv.example.net"})",
      R"({"PeersChanged": [{"ID": 3, "Name": "again.corv.example.net.", "Addresses": ["100.64.0.3/32"]}],
          "Domain": "corv2.example.net"})",
  };
  const int64_t builds_before = ms.netmapBuildsForTest;
  for (const std::string& s : steps) {
    Feed(ms, s);
    history.Record();
  }
  EXPECT_GE(history.size(), std::size(steps));
  history.ExpectUnchanged();
  EXPECT_GT(ms.netmapBuildsForTest, builds_before);

  // Unchanged peers are the same records in successive maps.
  const auto& maps = u.st.maps;
  ASSERT_GE(maps.size(), 2u);
  const auto& a = *maps[maps.size() - 2];
  const auto& b = *maps.back();
  ASSERT_EQ(a.Peers->size(), b.Peers->size());
  EXPECT_EQ(a.Peers->at(0).get(), b.Peers->at(0).get());
  EXPECT_NE(a.Peers->at(1).get(), b.Peers->at(1).get());
}

TEST(MapSessionSharing, IncrementalResponsesBuildNoMap) {
  Updater<true, true, true> u;
  mapSession ms(key::NewNode(), &u, nullptr);
  Feed(ms, kMsFirst);
  const int64_t builds = ms.netmapBuildsForTest;
  const int64_t inc = metrics().MapResponseHandledIncrementally->Value();
  Feed(ms, R"({"PeersChanged": [{"ID": 2, "Name": "p2.corv.example.net.", "User": 7, "Addresses": ["100.64.0.2/32"],
                                 "Endpoints": ["192.0.2.2:7"], "HomeZUZU": 1}]})");
  Feed(ms, R"({"OnlineChange": {"3": false}})");
  Feed(ms, R"({"PeersRemoved": [4]})");
  Feed(ms, R"({"PeersChangedPatch": [{"NodeID": 2, "Endpoints": ["192.0.2.2:8"]}]})");
  EXPECT_EQ(ms.netmapBuildsForTest, builds);
  EXPECT_EQ(u.st.maps.size(), 1u);
  EXPECT_EQ(metrics().MapResponseHandledIncrementally->Value(), inc + 4);
}

// A reader of handed-out maps and mutations runs while new responses arrive.
TEST(MapSessionSharing, ReadersRaceNewResponses) {
  mstest::SharedUpdater u;
  mapSession ms(key::NewNode(), &u, nullptr);
  Feed(ms, kMsFirst);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto [nm, muts] = u.Latest();
      size_t n = 0;
      for (const corvcfg::NodeView& p : *nm->Peers) n += wire::Marshal(*p)->size();
      for (const netmap::NodeMutation& m : muts) {
        if (const auto* up = m.As<netmap::NodeMutationUpsert>()) n += up->Node->Endpoints->size();
      }
      n += ms.sortedPeers().size();
      if (n > 0) reads.fetch_add(1);
    }
  });
  // The reader runs before, during and after the responses.
  while (reads.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 300; ++i) {
    const std::string port = std::to_string(1000 + i);
    if (i % 3 == 0) {
      Feed(ms, R"({"PeersChanged": [{"ID": 2, "Name": "p2.corv.example.net.", "User": 7,
                   "Addresses": ["100.64.0.2/32"], "Endpoints": ["192.0.2.2:)" + port + R"("], "HomeZUZU": 1}]})");
    } else if (i % 3 == 1) {
      Feed(ms, R"({"PeersChangedPatch": [{"NodeID": 3, "Endpoints": ["192.0.2.3:)" + port + R"("]}]})");
    } else {
      Feed(ms, R"({"Domain": "d)" + port + R"("})");
    }
  }
  const int64_t seen = reads.load();
  while (reads.load() == seen) std::this_thread::yield();
  stop = true;
  reader.join();
  auto [nm, muts] = u.Latest();
  EXPECT_EQ(nm->Domain, "d1299");
}

}  // namespace
}  // namespace halvern::controlclient
