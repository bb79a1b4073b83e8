/*
 * These tests drive AppPrefs through its public calls against an in-memory store and watch four
 * things: the getters, the raw stored values, the store's write count and the number of
 * notifications. The loading test flattens fields of different types into text so that one table
 * can compare them all. The later tests start from a preset or empty store, call setters and check
 * the counts. Setters answer a Pending, so a test waits on it where the outcome matters and
 * discards it with a void cast where only the side effects are checked.
 */
#include "app/state/app_prefs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "app/util/test_wait.h"

namespace velmora::state {
namespace {

using util::MemoryPrefStore;
using util::PrefValue;
using util::WaitFor;
using Strings = std::vector<std::string>;

// The separator depends on the text so far, not on the index, so leading empty items leave no
// trace, while an empty item after a non-empty one shows up as a trailing comma.
std::string Joined(const Strings& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

// A missing local port prints as "-", which keeps it apart from a stored 0: "nolabel:443/-/"
// against "keep:80/0/".
std::string MappingsText(const AppPrefs& p) {
  Strings out;
  for (const PortMapping& m : p.portMappings()) {
    out.push_back(m.key() + "/" + (m.localPort ? std::to_string(*m.localPort) : "-") + "/" + m.label);
  }
  return Joined(out);
}

// The "x" separates the microseconds from the failure count and is not a hex prefix: "d:4@0x2" is
// key d:4, added at 0, with 2 failures. Entries come out in the map's iteration order.
std::string MetaText(const ForwardMetaMap& meta) {
  Strings out;
  for (const auto& [key, m] : meta) {
    out.push_back(key + "@" + std::to_string(m.addedAt.micros) + "x" + std::to_string(m.consecutiveFailures));
  }
  return Joined(out);
}

// Loads from a store holding one raw value.
std::unique_ptr<AppPrefs> LoadWith(const char* key, const PrefValue& raw) {
  // Every other key is absent, so the rest of the instance holds defaults. The rows keyed
  // "velmora.other" use this to check a field whose own key is missing.
  return AppPrefs::load(std::make_shared<MemoryPrefStore>(std::map<std::string, PrefValue, std::less<>>{{key, raw}}));
}

// Two kinds of damage are told apart here. One bad entry in a list or map is dropped while its
// neighbours survive, but a value that is broken as a whole, such as "[1]" where an object is
// expected, gives the default. Numbers are range-checked on load too: port 1023 falls back to 8015
// while 1024 is kept, and width 300 is raised to 365 but -10 falls back to 760.
TEST(AppPrefsTest, StoredValuesLoadAsFields) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const auto port = [](const AppPrefs& p) { return std::to_string(p.proxyListenPort()); };
  const auto width = [](const AppPrefs& p) { return std::to_string(static_cast<int>(p.windowWidth())); };
  const auto height = [](const AppPrefs& p) { return std::to_string(static_cast<int>(p.windowHeight())); };
  const auto mode = [](const AppPrefs& p) { return p.proxyMode(); };
  const auto routes = [](const AppPrefs& p) { return Joined(p.shareLocalNetworkRoutes()); };
  // Peer ids and trimmed paths must both be non-empty text. Of the four entries in the first row,
  // the number, the blank path and the empty peer id are dropped, and "  /home/u  " is kept
  // without its spaces.
  const auto folders = [](const AppPrefs& p) {
    Strings out;
    for (const auto& [peer, path] : p.lastFilesPath()) out.push_back(peer + "=" + path);
    return Joined(out);
  };
  // Duplicates collapse onto their first occurrence, so p2, p1, p2 loads as p2, p1.
  const auto removals = [](const AppPrefs& p) { return Joined(p.pendingDeleteIDs()); };
  const auto device = [](const AppPrefs& p) { return p.customDeviceName().value_or("<none>"); };
  const auto meshfs = [](const AppPrefs& p) { return std::string(p.meshFSEnabled() ? "on" : "off"); };
  const auto tun = [](const AppPrefs& p) { return std::string(p.useSystemTun() ? "on" : "off"); };
  const auto self = [](const AppPrefs& p) {
    return p.cachedSelfInfo().ipv4 + "|" + p.cachedSelfInfo().ipv6 + "|" + p.cachedSelfInfo().dnsSuffix;
  };
  // Entries are rewritten in one canonical form: trimmed, leading zeros removed, hex accepted.
  // "0x3400" becomes 13312, and "two:3389" has no local port and stays that way. A port of 0 or
  // 70000 drops its entry.
  const auto rdp = [](const AppPrefs& p) { return Joined(p.rdpForwards()); };
  // Absent members count as zero, but a member of the wrong type drops its entry: b:2 goes because
  // its failure count is text, and d:4 stays with no added time.
  const auto pm_meta = [](const AppPrefs& p) { return MetaText(p.portMappingMeta()); };
  // Built with ToIso so that the row checks a round trip: the same microseconds must come back
  // after parsing.
  const std::string added = Timestamp{1714555800000000, false}.ToIso();
  // The raw values are spelled with exact types because the stored type is part of the check:
  // 9000.0 is refused as a port and int64_t{1024} is refused as a width.
  const struct {
    const char* key;
    PrefValue raw;
    std::function<std::string(const AppPrefs&)> field;
    std::string want;
  } rows[] = {
      {"velmora.proxyListenPort", int64_t{80}, port, "8015"},
      {"velmora.proxyListenPort", int64_t{1023}, port, "8015"},
      {"velmora.proxyListenPort", int64_t{1024}, port, "1024"},
      {"velmora.proxyListenPort", int64_t{65535}, port, "65535"},
      {"velmora.proxyListenPort", int64_t{65536}, port, "8015"},
      {"velmora.proxyListenPort", 9000.0, port, "8015"},  // wrong type
      {"velmora.windowWidth", 0.0, width, "760"},
      {"velmora.windowWidth", nan, width, "760"},
      {"velmora.windowWidth", inf, width, "760"},
      {"velmora.windowWidth", -inf, width, "760"},
      {"velmora.windowWidth", -10.0, width, "760"},
      {"velmora.windowWidth", 300.0, width, "365"},
      {"velmora.windowWidth", 1024.0, width, "1024"},
      {"velmora.windowWidth", int64_t{1024}, width, "760"},
      {"velmora.windowHeight", 100.0, height, "480"},
      {"velmora.windowHeight", nan, height, "620"},
      {"velmora.proxyMode", std::string("SOCKS5"), mode, ""},
      {"velmora.proxyMode", std::string("http"), mode, "http"},
      {"velmora.proxyMode", std::string("both"), mode, "both"},
      {"velmora.shareLocalNetworkRoutes", Strings{" 192.168.1.0/24 ", "", "  "}, routes, "192.168.1.0/24"},
      {"velmora.lastFilesPath", std::string(R"({"a":1,"b":"  ","":"/x","p":"  /home/u  "})"), folders, "p=/home/u"},
      {"velmora.lastFilesPath", std::string("[1]"), folders, ""},
      {"velmora.lastFilesPath", std::string("{"), folders, ""},
      {"velmora.removedPeerIDs", Strings{"p2", "p1", "p2"}, removals, "p2,p1"},
      {"velmora.customDeviceName", std::string(""), device, ""},
      {"velmora.other", std::string(""), device, "<none>"},
      {"velmora.other", true, meshfs, "off"},  // files are shared only once switched on
      {"velmora.meshFSEnabled", true, meshfs, "on"},
      {"velmora.other", true, tun, "on"},
      {"velmora.useSystemTun", std::string("false"), tun, "on"},
      {"velmora.cachedSelfInfo", std::string("[1]"), self, "||"},
      {"velmora.cachedSelfInfo", std::string(R"({"ipv4":5})"), self, "||"},
      {"velmora.cachedSelfInfo", std::string(R"({"ipv4":"100.64.0.1","dnsSuffix":null})"), self, "100.64.0.1||"},
      {"velmora.portMappings",
       Strings{R"({"peerPort":22})", R"({"host":"","peerPort":22})", R"({"host":"a","peerPort":0})",
               R"({"host":"a","peerPort":65536})", R"({"host":"a","peerPort":"22"})", R"({"host":"a","peerPort":22.0})",
               R"({"host":"b","peerPort":22,"label":7})", "not json", "[]",
               R"({"host":"keep","peerPort":80,"localPort":0})", R"({"host":"nolabel","peerPort":443})"},
       MappingsText, "keep:80/0/,nolabel:443/-/"},
      {"velmora.rdpForwards",
       Strings{" pc:03389:013389 ", "two:3389", "a:b:c:1", "pc:0:13389", "pc:3389:70000", "::1", "x:3389:0x3400"},
       rdp, "pc:3389:13389,two:3389,x:3389:13312"},
      {"velmora.portMappingMeta",
       std::string(R"({"a:1":{"addedAt":")" + added + R"("},"b:2":{"consecutiveFailures":"3"},"":{},"c:3":5,)"
                   R"("d:4":{"consecutiveFailures":2}})"),
       pm_meta, "a:1@1714555800000000x0,d:4@0x2"},
      {"velmora.portMappingMeta", std::string("[]"), pm_meta, ""},
  };
  for (const auto& row : rows) {
    const auto prefs = LoadWith(row.key, row.raw);
    EXPECT_EQ(row.field(*prefs), row.want) << row.key << " " << std::visit([](const auto& v) {
      // Has to be if constexpr: a list of strings has no stream operator, so the other branch must
      // not be instantiated for it. Both branches return std::string, as std::visit needs one
      // result type.
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Strings>) {
        return Joined(v);
      } else {
        std::ostringstream s;
        s << v;
        return s.str();
      }
    }, row.raw);
  }
}

// Counts notifications of one AppPrefs.
struct Counted {
  explicit Counted(std::map<std::string, PrefValue, std::less<>> values = {})
      : store(std::make_shared<MemoryPrefStore>(std::move(values))), prefs(AppPrefs::load(store)) {
    // Added after loading, so only later changes are counted. The listener captures this, so a
    // Counted must stay where it was built.
    prefs->AddListener([this] { ++notified; });
  }
  // Must stay declared before prefs: members are initialised in declaration order, and prefs is
  // loaded from this store.
  std::shared_ptr<MemoryPrefStore> store;
  std::unique_ptr<AppPrefs> prefs;
  int notified = 0;
};

TEST(AppPrefsTest, SettersAgainstAFailingStore) {
  Counted c;
  c.store->set_fail_writes(true);
  AppPrefs& p = *c.prefs;
  // Field changed and listeners told before the write fails.
  const auto failed = p.setMeshExecEnabled(true);
  // Checked before waiting on the result, which shows that the field and the listeners do not wait
  // for the store.
  EXPECT_TRUE(p.meshExecEnabled());
  EXPECT_EQ(c.notified, 1);
  EXPECT_FALSE(WaitFor(failed)->ok());
  // Succeeds although the store still refuses writes, because the field already holds true.
  // Repeating a setter therefore does not retry a write that failed.
  EXPECT_TRUE(WaitFor(p.setMeshExecEnabled(true))->ok());  // unchanged: nothing
  EXPECT_FALSE(WaitFor(p.setProxyEnabled(true))->ok());
  EXPECT_TRUE(p.proxyEnabled());
  // Refused writes are counted as well: one for each of the two switches, none for the repeated
  // call.
  EXPECT_EQ(c.store->writes(), 2);
  EXPECT_EQ(c.notified, 2);
  // Swallowed failures.
  EXPECT_TRUE(WaitFor(p.setLastLoginEmail("a@b.c"))->ok());
  EXPECT_TRUE(WaitFor(p.saveCachedSelfInfo({"100.64.0.1", "", ""}))->ok());
  EXPECT_EQ(c.notified, 3);  // the cached info notifies after its write, the e-mail never
  // A failed node-id write still tells the listeners (after it) and the caller.
  EXPECT_FALSE(WaitFor(p.setSelfNodeID("n1"))->ok());
  EXPECT_EQ(c.notified, 4);
  // Two switches, the e-mail, the cached info and the node id make five attempts.
  EXPECT_EQ(c.store->writes(), 5);
}

TEST(AppPrefsTest, EditsThatChangeNothingWriteNothing) {
  Counted c({{"velmora.shareLocalNetworkRoutes", Strings{"10.0.0.0/24", "192.168.1.0/24"}},
             {"velmora.removedPeerIDs", Strings{"p1"}}});
  AppPrefs& p = *c.prefs;
  (void)p.setShareLocalNetworkRoutes({"192.168.1.0/24", "10.0.0.0/24"});
  (void)p.addPendingDelete("p1");
  (void)p.removePendingDelete("p9");
  (void)p.setProxyListenPort(1023);
  (void)p.setSelfNodeID("");
  (void)p.clearConnectCredentials();
  (void)p.setWindowSize(std::nan(""), 600);
  (void)p.setWindowSize(800, -1);
  (void)p.setCustomDeviceName(std::string());
  (void)p.setLastFilesPath("", "/x");
  (void)p.markMeshExecNudgeSeen();
  (void)p.markMeshExecNudgeSeen();
  // Both counts come from the first markMeshExecNudgeSeen. The other calls pass the same routes in
  // another order, an id already queued or not queued, a value that is out of range or empty, or a
  // state already reached.
  EXPECT_EQ(c.store->writes(), 1);
  EXPECT_EQ(c.notified, 1);
  EXPECT_EQ(p.proxyListenPort(), 8015);
  EXPECT_TRUE(WaitFor(p.setProxyListenPort(65535))->ok());
  EXPECT_EQ(c.store->GetInt("velmora.proxyListenPort"), 65535);
}

TEST(AppPrefsTest, WindowSizeIsRaisedAndNeverNotifies) {
  Counted c;
  ASSERT_TRUE(WaitFor(c.prefs->setWindowSize(300, 200))->ok());
  // Each side is raised on its own, 300 to 365 and 200 to 480, and stored under its own key, hence
  // two writes for one call.
  EXPECT_EQ(c.store->GetDouble("velmora.windowWidth"), 365.0);
  EXPECT_EQ(c.store->GetDouble("velmora.windowHeight"), 480.0);
  (void)c.prefs->setWindowSize(365, 480);
  // The second call matches the raised size, not the 300 x 200 first asked for, so it writes
  // nothing more.
  EXPECT_EQ(c.store->writes(), 2);
  EXPECT_EQ(c.notified, 0);
}

TEST(AppPrefsTest, CredentialsAndNames) {
  Counted c({{"velmora.customDeviceName", std::string("box")}, {"velmora.selfNodeID", std::string("n1")},
             {"velmora.cachedSelfInfo", std::string(R"({"ipv4":"100.64.0.1","ipv6":"","dnsSuffix":""})")}});
  AppPrefs& p = *c.prefs;
  EXPECT_TRUE(WaitFor(p.setCustomDeviceName(std::string()))->ok());
  EXPECT_FALSE(c.store->Contains("velmora.customDeviceName"));
  EXPECT_TRUE(WaitFor(p.saveCachedSelfInfo({}))->ok());
  // Info with all fields empty removes the key instead of storing an empty object.
  EXPECT_FALSE(c.store->Contains("velmora.cachedSelfInfo"));
  EXPECT_EQ(c.notified, 2);
  EXPECT_TRUE(WaitFor(p.clearConnectCredentials())->ok());
  EXPECT_FALSE(c.store->Contains("velmora.selfNodeID"));
  EXPECT_EQ(p.selfNodeID(), "");
  EXPECT_EQ(c.notified, 3);
}

TEST(AppPrefsTest, DrainRequeuesTheFailedRemovalAndNotifiesTwice) {
  Counted c({{"velmora.removedPeerIDs", Strings{"p1", "p2", "p3"}}});
  AppPrefs& p = *c.prefs;
  Strings asked;
  // Covers the three outcomes: p1 succeeds, p2 answers an error text and p3 throws before giving
  // any Pending. Both failures must be queued again, and the throw must not escape the drain. The
  // lambda holds asked by reference, so the test waits for the drain before it ends.
  const auto drained = p.drainPendingDeletes([&](const std::string& id) {
    asked.push_back(id);
    if (id == "p3") throw std::runtime_error("socket closed");
    return Pending<std::optional<std::string>>::Ready(id == "p2" ? std::optional<std::string>("HTTP 500")
                                                                 : std::nullopt);
  });
  EXPECT_TRUE(p.pendingDeleteIDs().empty());  // cleared at the start
  // Only the in-memory queue is empty at this point. The store still lists all three ids, so a
  // load from it now would find every removal again.
  EXPECT_EQ(c.store->GetStringList("velmora.removedPeerIDs"), (Strings{"p1", "p2", "p3"}));
  ASSERT_TRUE(WaitFor(drained)->ok());
  EXPECT_EQ(asked, (Strings{"p1", "p2", "p3"}));
  EXPECT_EQ(p.pendingDeleteIDs(), (Strings{"p2", "p3"}));
  EXPECT_EQ(c.store->GetStringList("velmora.removedPeerIDs"), (Strings{"p2", "p3"}));
  // Two for the whole drain of three ids, not one per id.
  EXPECT_EQ(c.notified, 2);
}

TEST(AppPrefsTest, PortMappingsAndTheirBookkeeping) {
  Counted c;
  AppPrefs& p = *c.prefs;
  (void)p.addPortMapping({"nas", 22, std::nullopt, "ssh"});
  (void)p.addPortMapping({"nas", 80, 8080, ""});
  (void)p.addPortMapping({"nas", 22, std::nullopt, "shell"});  // replaced in place
  (void)p.addPortMapping({"nas", 22, std::nullopt, "shell"});  // nothing
  EXPECT_EQ(MappingsText(p), "nas:22/-/shell,nas:80/8080/");
  // An absent local port and an empty label are left out of the JSON. The replaced mapping keeps
  // its first position because the match is on host and peer port.
  EXPECT_EQ(c.store->GetStringList("velmora.portMappings"),
            (Strings{R"({"host":"nas","peerPort":22,"label":"shell"})",
                     R"({"host":"nas","peerPort":80,"localPort":8080})"}));
  EXPECT_EQ(c.notified, 3);

  const ForwardMeta first{Timestamp{5, false}};
  (void)p.updatePortMappingMeta("nas:22", [&](const std::optional<ForwardMeta>& old) {
    // EXPECT is required here: ASSERT returns void on failure, which would not compile in a lambda
    // that returns a value.
    EXPECT_FALSE(old.has_value());
    return first;
  });
  (void)p.updatePortMappingMeta("nas:22", [](const std::optional<ForwardMeta>& old) { return *old; });
  // Three from the mappings plus one from the first update. The second update returns the old
  // value unchanged and so stays silent.
  EXPECT_EQ(c.notified, 4);
  EXPECT_EQ(p.getPortMappingMeta("nas:22"), first);
  ASSERT_TRUE(WaitFor(p.removePortMapping("nas:22"))->ok());
  // The mapping and its bookkeeping go together under a single notification.
  EXPECT_EQ(c.notified, 5);
  EXPECT_FALSE(c.store->Contains("velmora.portMappingMeta"));  // an empty map removes the key
  EXPECT_EQ(MappingsText(p), "nas:80/8080/");
}

TEST(AppPrefsTest, RdpForwards) {
  Counted c;
  AppPrefs& p = *c.prefs;
  (void)p.addRdpForward("pc:3389", 0);
  (void)p.addRdpForward("pc", 13389);
  // A local port of 0 and a host without a port are both turned away before any write.
  EXPECT_EQ(c.store->writes(), 0);
  (void)p.addRdpForward("  pc:03389 ", 13389);
  (void)p.addRdpForward("pc:3389", 13389);
  // "  pc:03389 " is normalised before it is compared, so the next call with "pc:3389" finds the
  // same entry and writes nothing.
  EXPECT_EQ(c.store->GetStringList("velmora.rdpForwards"), (Strings{"pc:3389:13389"}));
  EXPECT_EQ(c.store->writes(), 1);
  (void)p.addRdpForward("pc:3389", 13390);
  // The host and remote port identify a forward, so a new local port replaces the entry instead of
  // adding a second one.
  EXPECT_EQ(p.rdpForwards(), (Strings{"pc:3389:13390"}));
  (void)p.updateRdpForwardMeta("pc:3389", [](const std::optional<ForwardMeta>&) { return ForwardMeta{}; });
  ASSERT_TRUE(WaitFor(p.removeRdpForward("pc:3389"))->ok());
  EXPECT_TRUE(p.rdpForwards().empty());
  EXPECT_FALSE(c.store->Contains("velmora.rdpForwardMeta"));
  // The first add, the change of local port, the bookkeeping update and the removal.
  EXPECT_EQ(c.notified, 4);
}

TEST(AppPrefsTest, ReconcilesTheCarrierAfterItsSwitches) {
  auto store = std::make_shared<MemoryPrefStore>();
  int reconciled = 0;
  // The reconciler refers to the counter, which is declared before prefs and so outlives it.
  auto prefs = AppPrefs::load(store, [&] {
    ++reconciled;
    return Pending<Unit>::Ready(Unit());
  });
  ASSERT_TRUE(WaitFor(prefs->setUseSystemTun(false))->ok());
  ASSERT_TRUE(WaitFor(prefs->setDeskStreamEnabled(true))->ok());
  ASSERT_TRUE(WaitFor(prefs->setDeskStreamEnabled(true))->ok());
  // One for the TUN switch, which is on by default, and one for the first desk stream call. The
  // repeated call changes nothing and reconciles nothing.
  EXPECT_EQ(reconciled, 2);
}

TEST(AppPrefsTest, ViewerSettingsGoStraightToTheStore) {
  MemoryPrefStore store;
  EXPECT_EQ(AppPrefs::deskVideoQuality(store), "balanced");
  (void)AppPrefs::setDeskVideoQuality(store, "best");
  EXPECT_EQ(AppPrefs::deskVideoQuality(store), "best");
  (void)AppPrefs::setDeskVideoQuality(store, "ultra");
  // Read from the store directly to show that an unknown quality is replaced on writing, not just
  // on reading.
  EXPECT_EQ(store.GetString("velmora.deskVideoQuality"), "balanced");
  EXPECT_TRUE(AppPrefs::deskClipboardSyncEnabled(store));
  (void)AppPrefs::setDeskClipboardSyncEnabled(store, false);
  EXPECT_FALSE(AppPrefs::deskClipboardSyncEnabled(store));
  (void)AppPrefs::setDeskSwapCmdCtrlMode(store, "maybe");
  EXPECT_EQ(AppPrefs::deskSwapCmdCtrlMode(store), "");
  (void)AppPrefs::setDeskSwapCmdCtrlMode(store, "on");
  EXPECT_EQ(AppPrefs::deskSwapCmdCtrlMode(store), "on");
  (void)AppPrefs::setDeskSwapCmdCtrlMode(store, "");
  // An empty mode removes the key, while an unknown one such as "maybe" reads back as empty.
  EXPECT_FALSE(store.Contains("velmora.deskSwapCmdCtrlMode"));
}

}  // namespace
}  // namespace velmora::state
