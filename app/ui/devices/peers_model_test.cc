// The device list's merge as one table of edge cases, then the smaller
// helpers: identity reuse, rate hysteresis, error kinds, retry delays and
// the shortened ping route.
#include "app/ui/devices/peers_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ui/devices/devices_test_util.h"

namespace velmora::devices {
namespace {

// Joins each record's id and host name in list order, so a single vector comparison checks which
// records survived, which id won and how they were sorted.
std::vector<std::string> Hosts(const std::vector<PeerInfo>& peers) {
  std::vector<std::string> out;
  for (const PeerInfo& p : peers) out.push_back(p.id + ":" + p.hostname);
  return out;
}

// One row of the table: the four inputs that differ between cases, then the expected outcome. Both
// counts default to 0, so a row that leaves them out still asserts that nothing was hidden as
// expired or dropped as a duplicate.
struct MergeCase {
  const char* name;
  std::vector<PeerInfo> engine;
  std::vector<PeerInfo> service;
  bridge::SelfStatus self;
  SelfIdentity me;
  std::vector<std::string> want;
  int expired = 0;
  int duplicates = 0;
};

TEST(PeersModelTest, MergeEdgeCases) {
  PeerInfo expiredKey = Node("9", "old-key", false);
  // One second before the time handed to the merge, so this key has just run out, while liveKey,
  // 60 s after that time, must stay. That leaves two hidden records in the row: this one and the
  // share that ended a minute ago.
  expiredKey.keyExpiry = At(kNowSeconds - 1);
  PeerInfo expiredShare = Shared(Node("8", "lent", false));
  expiredShare.shareExpiresAt = At(kNowSeconds - 60);
  PeerInfo liveKey = Node("7", "fresh-key", false);
  liveKey.keyExpiry = At(kNowSeconds + 60);
  PeerInfo created1 = Node("21", "twin", false), created2 = Node("22", "twin", false);
  created1.created = At(100);
  created2.created = At(200);
  bridge::SelfStatus self;
  self.nodeID = "n-self";
  self.ipv4 = "100.64.0.1";
  PeerInfo staleSelf = Node("n-self", "renamed-box", true, "100.64.0.99");

  const MergeCase cases[] = {
      {"duplicate host names keep the later lastSeen",
       {},
       {Seen(Node("1", "nas", false), 100), Seen(Node("2", "nas", false), 200)},
       {}, {}, {"2:nas"}, 0, 1},
      {"equal lastSeen keeps the first listed",
       {},
       {Seen(Node("1", "nas", false), 100), Seen(Node("2", "nas", false), 100)},
       {}, {}, {"1:nas"}, 0, 1},
      {"without lastSeen the later created wins", {}, {created1, created2}, {}, {}, {"22:twin"}, 0, 1},
      {"expired keys and shares are hidden", {}, {expiredKey, expiredShare, liveKey}, {}, {}, {"7:fresh-key"}, 2, 0},
      {"a nameless engine peer is never shown", {Node("e1", "", true, "100.64.0.5")}, {}, {}, {}, {}},
      {"a shared service device is not merged",
       {Node("e1", "cam", true, "100.64.0.5")},
       {Shared(Node("s1", "cam", false))},
       {}, {}, {"e1:cam", "s1:cam"}},
      {"a shared device the engine knows is listed once",
       {Node("s1", "cam", true, "100.64.0.5")},
       {Shared(Node("s1", "cam", false))},
       {}, {}, {"s1:cam"}},
      {"an own device merges with its engine peer",
       {Node("e1", "cam", true, "100.64.0.5")},
       {Node("s1", "cam", false)},
       {}, {}, {"e1:cam"}},
      {"this device is dropped by id",
       {Node("me", "other-name", true, "100.64.0.2"), Node("e2", "peer", true)},
       {}, {}, {"me", ""}, {"e2:peer"}},
      {"this device is dropped by host name",
       {Node("x", "my-box", true), Node("e2", "peer", true)},
       {}, {}, {"", "my-box"}, {"e2:peer"}},
      {"a shared device named like this one stays",
       {}, {Shared(Node("s1", "my-box", true))}, {}, {"", "my-box"}, {"s1:my-box"}},
      {"protected names of stale self entries are not deduped",
       {staleSelf},
       {Seen(Node("31", "renamed-box", false), 100), Seen(Node("32", "renamed-box", false), 200)},
       self, {}, {"n-self:renamed-box", "32:renamed-box"}},
      {"online first by name, offline by lastSeen then name",
       {},
       {Node("a", "zeta", true), Node("b", "alpha", true), Seen(Node("c", "old", false), 100),
        Seen(Node("d", "new", false), 300), Node("e", "never", false), Node("f", "also-never", false)},
       {}, {}, {"b:alpha", "a:zeta", "d:new", "c:old", "f:also-never", "e:never"}},
  };
  for (const MergeCase& c : cases) {
    // All rows fail on the same EXPECT lines, so the case name in the trace is what tells which
    // row broke.
    SCOPED_TRACE(c.name);
    // The current time is an input of the merge, so the expiry rows give the same result whenever
    // the test runs.
    const MergedList m = buildPeerList({c.engine, c.service, c.self, c.me, At(kNowSeconds)});
    EXPECT_EQ(Hosts(m.peers), c.want);
    EXPECT_EQ(m.expired, c.expired);
    EXPECT_EQ(m.duplicates, c.duplicates);
  }
  // ... online as the engine sees it, as the connect page counts it, and
  // still marked shared.
  const MergedList lent =
      buildPeerList({{Node("s1", "cam", true, "100.64.0.5")}, {Shared(Node("s1", "cam", false))}, {}, {}, At(kNowSeconds)});
  // Stops the test here if the list has another size, because the next lines index its first
  // record.
  ASSERT_EQ(lent.peers.size(), 1u);
  EXPECT_TRUE(lent.peers[0].online);
  EXPECT_TRUE(lent.peers[0].isShared);
}

// Id and online state conflict between the two records, and the engine's values win. The other
// fields up to the routes are filled on one side only and must come through from whichever side
// has them. MACs are filled on both, and there the service wins.
TEST(PeersModelTest, MergedRecordTakesEachFieldFromItsSide) {
  PeerInfo e = Node("e1", "cam", true, "100.64.0.5");
  e.rxBytes = 10;
  e.forcedTags = {"tag:e"};
  e.macs = {"aa:bb:cc:dd:ee:01"};
  PeerInfo s = Node("s1", "cam", false);
  s.corvheadNodeId = "41";
  s.exitNodeOption = true;
  s.ownerDisplayName = "Ana";
  s.primaryRoutes = {"10.0.0.0/24"};
  s.macs = {"aa:bb:cc:dd:ee:99"};
  PeerInfo m = mergePeerRecord(e, s);
  EXPECT_EQ(m.id, "e1");
  EXPECT_TRUE(m.online);
  EXPECT_EQ(m.rxBytes, 10);
  EXPECT_EQ(m.corvheadNodeId, "41");
  EXPECT_TRUE(m.exitNodeOption);
  EXPECT_EQ(m.ownerDisplayName, "Ana");
  EXPECT_EQ(m.forcedTags, std::vector<std::string>{"tag:e"});
  EXPECT_EQ(m.primaryRoutes, std::vector<std::string>{"10.0.0.0/24"});
  // The wake entry needs MACs: the service's first, else the engine's.
  EXPECT_EQ(m.macs, std::vector<std::string>{"aa:bb:cc:dd:ee:99"});
  s.macs.clear();
  EXPECT_EQ(mergePeerRecord(e, s).macs, std::vector<std::string>{"aa:bb:cc:dd:ee:01"});
}

TEST(PeersModelTest, UnchangedRecordsKeepTheirObjects) {
  const PeerList shown = reuseIdentity({Node("1", "a", true), Node("2", "b", true)}, {});
  PeerInfo moved = Node("2", "b", true);
  moved.rxBytes = 5;
  // Freshly built records with equal contents must come back as the objects already shown. The
  // page relies on this to leave unchanged tiles alone.
  const PeerList same = reuseIdentity({Node("1", "a", true), Node("2", "b", true)}, shown);
  EXPECT_TRUE(peersEqual(shown, same));
  // One differing field, rxBytes 5 against the earlier value, replaces the object of that device
  // only; its neighbour keeps the old one.
  const PeerList next = reuseIdentity({Node("1", "a", true), moved}, shown);
  EXPECT_FALSE(peersEqual(shown, next));
  EXPECT_EQ(next[0], shown[0]);
  EXPECT_NE(next[1], shown[1]);
}

TEST(PeersModelTest, RateShowsFrom100AndHidesBelow30) {
  TrafficRates rates;
  using Ms = TrafficRates::Clock;
  PeerInfo quiet = Node("q", "quiet", true), busy = Node("b", "busy", true);
  PeerList shown = reuseIdentity({quiet, busy}, {});
  // The first sample is just the baseline. A rate needs the byte difference between two samples
  // and the time between them.
  rates.Sample(shown, Ms(0));
  // 3 s later: quiet moved 150 B (50 B/s), busy 300 B (100 B/s).
  quiet.rxBytes = 150;
  busy.rxBytes = 300;
  shown = reuseIdentity({quiet, busy}, shown);
  rates.Sample(shown, Ms(3000));
  rates.Update(shown, Ms(3000));
  // 50 B/s lies between the two limits of 30 and 100. A rate that was not showing does not start
  // to show there.
  EXPECT_FALSE(rates.rateText("q").has_value());
  ASSERT_TRUE(rates.rateText("b").has_value());
  EXPECT_EQ(*rates.rateText("b"), "↓100 B/s · ↑0 B/s");
  // Both now at 50 B/s: still hidden on the one, still shown on the other.
  quiet.rxBytes = 300;
  busy.rxBytes = 450;
  shown = reuseIdentity({quiet, busy}, shown);
  rates.Sample(shown, Ms(6000));
  rates.Update(shown, Ms(6000));
  // Equal rates, different results: between the limits the earlier state holds, so what shows
  // depends on the past as well as on the current number.
  EXPECT_FALSE(rates.rateText("q").has_value());
  EXPECT_EQ(rates.rateText("b").value_or(""), "↓50 B/s · ↑0 B/s");
  // A shared or offline device has none.
  busy.online = false;
  shown = reuseIdentity({quiet, busy}, shown);
  // No new sample is taken here. Update alone has to drop the text once the record says the device
  // is offline.
  rates.Update(shown, Ms(9000));
  EXPECT_FALSE(rates.rateText("b").has_value());
}

TEST(PeersModelTest, SmallHelpers) {
  EXPECT_EQ(classifyError("Get: context deadline exceeded"), ErrorKind::timeout);
  // The match ignores case and accepts more than one wording of a timeout.
  EXPECT_EQ(classifyError("dial: Timed Out"), ErrorKind::timeout);
  EXPECT_EQ(classifyError("connection refused"), ErrorKind::error);
  std::vector<int64_t> delays;
  // The loop ends at the first attempt without a delay. Attempts 0 to 4 wait 2, 4, 8, 16 and 30 s,
  // so the doubling stops short of 32, and attempt 5 gets nothing.
  for (int a = 0; retryDelay(a); ++a) delays.push_back(retryDelay(a)->count());
  EXPECT_EQ(delays, (std::vector<int64_t>{2, 4, 8, 16, 30}));
  // Eight groups shrink to the first two and the last, with brackets and port kept. The four-group
  // address, the IPv4 address and the empty string below pass through unchanged.
  EXPECT_EQ(shortenPingVia("[2001:db8:1:2:3:4:5:6]:41641"), "[2001:db8:…:6]:41641");
  EXPECT_EQ(shortenPingVia("[fd7a:1:2:3]:41641"), "[fd7a:1:2:3]:41641");
  EXPECT_EQ(shortenPingVia("100.64.0.5:41641"), "100.64.0.5:41641");
  EXPECT_EQ(shortenPingVia(""), "");
  PeerInfo p = Node("1", "NAS", true, "100.64.0.12");
  // Blanks around the query are ignored, and part of an address is enough to match.
  EXPECT_TRUE(matchesQuery(p, " 100.64 "));
  EXPECT_TRUE(matchesQuery(p, "nas"));
  EXPECT_FALSE(matchesQuery(p, "10.0"));
  p.corvheadNodeId = "12";
  EXPECT_TRUE(hasNumericNodeId(p));
  p.corvheadNodeId = "n12";
  EXPECT_FALSE(hasNumericNodeId(p));
}

}  // namespace
}  // namespace velmora::devices
