/*
 * Drives a bridge's route preferences (exit node, accepted routes, advertised routes, exit offer)
 * against a fake mesh server. The checks compare the exact JSON reply of a setter with what it
 * leaves behind: the masked edits the server received, route_prefs.json in the engine directory,
 * and the status document. A preferences file has to be written before UpAndRunning, because the
 * restore happens on the way up. Peer and preference notifications go through ApplyNote, which
 * waits for the bridge to take each one before the status is read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"

namespace halvern::bridge {
namespace {

using bridgetest::BridgeFixture;
using bridgetest::FakeApi;
using bridgetest::FakeMeshServer;
using bridgetest::WaitUntil;
using nlohmann::json;

// Gives the whole edit history in the order received, so comparing it with a list also proves that
// no extra edit was sent. Callers that use back() need at least one edit to be there.
std::vector<std::string> Pretty(FakeMeshServer& s) {
  std::vector<std::string> out;
  for (const ipn::MaskedPrefs& m : s.Edits()) out.push_back(m.Pretty());
  return out;
}

std::string RoutePrefsFile(BridgeFixture& f) { return bridgetest::ReadAll(f.EngineDir() + "/route_prefs.json"); }

// The sequence number is read before the push. Read afterwards, it could already include this
// note, and the wait for a higher one would time out.
void ApplyNote(BridgeFixture& f, FakeMeshServer& srv, ipn::Notify n) {
  const int64_t seq = json::parse(f.b->Status())["eventSeq"];
  srv.Push(std::move(n));
  ASSERT_TRUE(WaitUntil([&] { return json::parse(f.b->Status())["eventSeq"].get<int64_t>() > seq; }));
}

TEST(BridgeRoutePrefs, SettersSendTheirMaskedEditsAndKeepTheFile) {
  BridgeFixture f;
  EXPECT_EQ(f.b->SetExitNode("nEXIT"), R"({"error":"tunnel not running","ok":false})");
  EXPECT_EQ(f.b->SetAcceptRoutes(true), R"({"error":"tunnel not running","ok":false})");
  EXPECT_EQ(f.b->SetExitNode(""), R"({"ok":true})");  // clearing never fails
  auto srv = f.UpAndRunning();

  EXPECT_EQ(f.b->SetExitNode("nEXIT"), R"({"ok":true})");
  EXPECT_EQ(json::parse(f.b->Status())["exitNodeID"], "nEXIT");
  EXPECT_EQ(f.b->SetAcceptRoutes(true), R"({"ok":true})");
  EXPECT_EQ(f.b->SetAdvertiseRoutes(" 10.1.0.0/16 ,, 192.168.1.5/24"), R"({"ok":true})");
  EXPECT_EQ(f.b->SetExitNode(""), R"({"ok":true})");
  // Four edits for the four calls made since the start: the clear sent before it left none here.
  // Each edit names just the fields its setter owns, and LAN access goes along when a node is
  // selected but not when it is cleared.
  EXPECT_EQ(Pretty(*srv), (std::vector<std::string>{
                              "MaskedPrefs{ExitNodeID=\"nEXIT\" ExitNodeAllowLANAccess=true}",
                              "MaskedPrefs{RouteAll=true}",
                              "MaskedPrefs{AdvertiseRoutes=[10.1.0.0/16 192.168.1.5/24]}",
                              "MaskedPrefs{ExitNodeID=\"\"}",
                          }));
  // Values at their default are left out, so the cleared exit node and the absent exit offer do
  // not appear. The comparison is on text, so key order counts too.
  EXPECT_EQ(RoutePrefsFile(f), R"({"advertiseRoutes":["10.1.0.0/16","192.168.1.5/24"],"acceptRoutes":true})");
  struct stat sb {};
  ASSERT_EQ(::stat((f.EngineDir() + "/route_prefs.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // access() failing means the temporary file is gone once the write is done.
  EXPECT_NE(::access((f.EngineDir() + "/route_prefs.json.tmp").c_str(), F_OK), 0);

  // Advertising exit waits a second (on the bridge's clock) and keeps the
  // subnet routes; an empty route text then keeps the exit offer.
  // The keep-alive's ticker comes first: wait for one more.
  ASSERT_TRUE(WaitUntil([&] { return f.clock->PendingTimers() > 0; }));
  // The setter blocks on the fake clock, so it runs on another thread. A timer count above this
  // baseline shows that its wait is registered; advancing earlier would miss that timer and leave
  // adv.get() hanging.
  const size_t armed = f.clock->PendingTimers();
  auto adv = std::async(std::launch::async, [&] { return f.b->SetAdvertiseExitNode(true); });
  ASSERT_TRUE(WaitUntil([&] { return f.clock->PendingTimers() > armed; }));
  // These 50 ms are real time. The fake clock has not moved, so the call must still be waiting.
  EXPECT_EQ(adv.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  f.clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(adv.get(), R"({"ok":true})");
  EXPECT_EQ(Pretty(*srv).back(), "MaskedPrefs{AdvertiseRoutes=[10.1.0.0/16 192.168.1.5/24 0.0.0.0/0 ::/0]}");
  EXPECT_EQ(f.b->SetAdvertiseRoutes(""), R"({"ok":true})");
  EXPECT_EQ(Pretty(*srv).back(), "MaskedPrefs{AdvertiseRoutes=[0.0.0.0/0 ::/0]}");
  EXPECT_EQ(RoutePrefsFile(f), R"({"advertiseExit":true,"acceptRoutes":true})");
  EXPECT_EQ(PersistedExitNodeID(f.dir, "node1"), "");

  // Using an exit node while offering one is refused, and the other way
  // round.
  EXPECT_EQ(f.b->SetExitNode("nEXIT"),
            R"({"error":"500 Internal Server Error: Cannot advertise an exit node and use an exit node at the same )"
            R"(time.","errorCode":"exit_node_use_conflicts_advertise","ok":false})");
  // The offer has to be withdrawn before a node can be selected. Nobody advances the clock from
  // here on, so the withdrawal and the refused offer below must both return without the one-second
  // wait.
  EXPECT_EQ(f.b->SetAdvertiseExitNode(false), R"({"ok":true})");
  EXPECT_EQ(f.b->SetExitNode("nEXIT"), R"({"ok":true})");
  EXPECT_EQ(f.b->SetAdvertiseExitNode(true),
            R"({"error":"500 Internal Server Error: Cannot advertise an exit node and use an exit node at the same )"
            R"(time.","errorCode":"exit_node_advertise_conflicts_use","ok":false})");
  // The refused offer leaves the selection on disk as it was.
  EXPECT_EQ(PersistedExitNodeID(f.dir, "node1"), "nEXIT");
}

TEST(BridgeRoutePrefs, AdvertiseRoutesParsing) {
  BridgeFixture f;
  auto srv = f.UpAndRunning();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"10.0.0.0/8,bogus", R"({"error":"bad CIDR \"bogus\": netip.ParsePrefix(\"bogus\"): no '/'","ok":false})"},
      {"0.0.0.0/0", R"({"error":"use SetAdvertiseExitNode for \"0.0.0.0/0\", not SetAdvertiseRoutes","ok":false})"},
      {"10.0.0.0/8, ::/0", R"({"error":"use SetAdvertiseExitNode for \"::/0\", not SetAdvertiseRoutes","ok":false})"},
      {"10.0.0.1/8", R"({"ok":true})"},  // host bits pass unchanged
  };
  for (const Case& c : cases) EXPECT_EQ(f.b->SetAdvertiseRoutes(c.in), c.want) << c.in;
  EXPECT_EQ(Pretty(*srv), std::vector<std::string>{"MaskedPrefs{AdvertiseRoutes=[10.0.0.1/8]}"});
  // Both setters read the current preferences first, since routes and exit offer share one
  // AdvertiseRoutes field and each must keep the other's part. A failed read ends the call with
  // that error.
  srv->Api([](FakeApi& a) { a.get_prefs_err = Error::New("prefs gone"); });
  EXPECT_EQ(f.b->SetAdvertiseRoutes("10.0.0.0/8"), R"({"error":"prefs gone","ok":false})");
  EXPECT_EQ(f.b->SetAdvertiseExitNode(true), R"({"error":"prefs gone","ok":false})");
}

TEST(BridgeRoutePrefs, ClearForgetsTheCopyAndTheFileButNotTheEngine) {
  BridgeFixture f;
  auto srv = f.UpAndRunning();
  ASSERT_EQ(f.b->SetExitNode("nEXIT"), R"({"ok":true})");
  ASSERT_EQ(f.b->SetAdvertiseRoutes("10.0.0.0/8"), R"({"ok":true})");
  const size_t edits = srv->Edits().size();
  EXPECT_EQ(f.b->ClearRoutePrefs(), R"({"ok":true})");
  EXPECT_NE(::access((f.EngineDir() + "/route_prefs.json").c_str(), F_OK), 0);
  // Clearing has to publish a document of its own: the one from the last setter would still carry
  // both keys.
  json doc = f.listener->Parsed().back();
  EXPECT_FALSE(doc.contains("exitNodeID"));
  EXPECT_FALSE(doc.contains("advertiseRoutes"));
  EXPECT_EQ(srv->Edits().size(), edits);
  EXPECT_EQ(f.b->ClearRoutePrefs(), R"({"ok":true})");  // no file: still fine
  EXPECT_NE(f.b->Logs(0).find("route-prefs: cleared (signOut)"), std::string::npos);
}

TEST(BridgeRoutePrefs, RestoreAfterRunningAndItsRefusals) {
  // `edits` is the full list expected after the start, and `log` a piece of text to find in the
  // logs, with empty meaning no check. Routes and acceptRoutes are restored in one edit, which
  // spells out RouteAll even when false, and the exit node follows in a second one.
  struct Case {
    std::string name, file;
    std::vector<std::string> edits;
    std::string log;
  } cases[] = {
      {"routes and exit node", R"({"advertiseRoutes":["10.0.0.0/8"],"acceptRoutes":true,"exitNodeID":"nEXIT"})",
       {"MaskedPrefs{RouteAll=true AdvertiseRoutes=[10.0.0.0/8]}",
        "MaskedPrefs{ExitNodeID=\"nEXIT\" ExitNodeAllowLANAccess=true}"},
       "route-prefs: restored advertiseRoutes=[10.0.0.0/8] advertiseExit=false acceptRoutes=true exitNodeID=nEXIT"},
      {"exit offer wins over the exit node", R"({"advertiseExit":true,"exitNodeID":"nEXIT"})",
       {"MaskedPrefs{RouteAll=false AdvertiseRoutes=[0.0.0.0/0 ::/0]}"},
       "route-prefs: ignoring persisted exitNodeID=nEXIT because this node advertises itself as an exit node"},
      {"a /0 skips the whole restore", R"({"advertiseRoutes":["0.0.0.0/0"],"exitNodeID":"nEXIT"})", {},
       "route-prefs: restore: unexpected /0 subnet \\\"0.0.0.0/0\\\" (exit node is tracked separately)"},
      {"garbage is nothing", R"({"advertiseRoutes":7,"acceptRoutes":"yes")", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeFixture f;
    ::mkdir(f.EngineDir().c_str(), 0700);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // bridge starts.
    std::ofstream(f.EngineDir() + "/route_prefs.json") << c.file;
    auto srv = f.UpAndRunning();
    EXPECT_EQ(Pretty(*srv), c.edits);
    if (!c.log.empty()) {
      // Logs returns quotes escaped, hence the backslashes in the text expected for the /0 case.
      EXPECT_NE(f.b->Logs(0).find(c.log), std::string::npos) << f.b->Logs(0);
    }
  }
  BridgeFixture f;
  ::mkdir(f.EngineDir().c_str(), 0700);
  std::ofstream(f.EngineDir() + "/route_prefs.json") << R"({"advertiseExit":true,"exitNodeID":"nEXIT"})";
  // The file is read here without a running bridge. It follows the restore's rule: an exit offer
  // hides the saved exit node, and once the file is rewritten without the offer the node is
  // reported.
  EXPECT_EQ(PersistedExitNodeID(f.dir, ""), "");
  std::ofstream(f.EngineDir() + "/route_prefs.json") << R"({"exitNodeID":"nEXIT"})";
  EXPECT_EQ(PersistedExitNodeID(f.dir, ""), "nEXIT");
  EXPECT_EQ(PersistedExitNodeID(f.dir + "/nowhere", ""), "");
}

// A peer counts as an exit node when its AllowedIPs hold the default routes, so `offers` adds
// both. Without them it is the same peer with just its own address.
corvcfg::NodeView ExitPeer(bool offers) {
  corvcfg::Node n;
  n.ID = corvcfg::NodeID(5);
  n.StableID = corvcfg::StableNodeID("nEXIT");
  n.Name = "exit.corv.example.";
  std::vector<netip::Prefix> allowed{netip::MustParsePrefix("100.64.0.5/32")};
  if (offers) {
    allowed.push_back(netip::MustParsePrefix("0.0.0.0/0"));
    allowed.push_back(netip::MustParsePrefix("::/0"));
  }
  n.AllowedIPs = allowed;
  return corvcfg::NodeView(n);
}

ipn::Notify Changed(corvcfg::NodeView v) {
  ipn::Notify n;
  n.PeersChanged = std::vector<corvcfg::NodeView>{std::move(v)};
  return n;
}

// A removal names the peer by number. ID 5 must stay equal to the one in ExitPeer, or it would not
// refer to the selected node.
ipn::Notify Removed() {
  ipn::Notify n;
  n.PeersRemoved = std::vector<corvcfg::NodeID>{corvcfg::NodeID(5)};
  return n;
}

TEST(BridgeRoutePrefs, AutoClearOfAVanishedExitNode) {
  // One change without exit routes is tolerated while the node has not yet been seen offering
  // them; the second such change clears it. Once a change has confirmed the routes, a single
  // withdrawal or removal is enough.
  struct Case {
    std::string name;
    std::vector<ipn::Notify> notes;
    std::string reason;  // empty: stays selected
  } cases[] = {
      {"first peer change never clears", {Changed(ExitPeer(false))}, ""},
      {"a later one without exit routes", {Changed(ExitPeer(false)), Changed(ExitPeer(false))},
       "is no longer an exit node"},
      {"confirmed, then withdrawn", {Changed(ExitPeer(true)), Changed(ExitPeer(false))}, "is no longer an exit node"},
      {"confirmed, then gone", {Changed(ExitPeer(true)), Removed()}, "went offline"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeFixture f;
    auto srv = f.UpAndRunning();
    ASSERT_EQ(f.b->SetExitNode("nEXIT"), R"({"ok":true})");
    for (ipn::Notify& n : c.notes) ApplyNote(f, *srv, n);
    json doc = json::parse(f.b->Status());
    if (c.reason.empty()) {
      EXPECT_EQ(doc["exitNodeID"], "nEXIT");
      continue;
    }
    EXPECT_FALSE(doc.contains("exitNodeID"));
    EXPECT_EQ(doc["exitNodeLost"], "nEXIT");
    EXPECT_NE(f.b->Logs(0).find("exit-node: auto-cleared — peer nEXIT " + c.reason), std::string::npos);
    // Auto-clearing rewrites the file as an empty object, where ClearRoutePrefs removes it.
    EXPECT_EQ(RoutePrefsFile(f), "{}");
    // The edit to the engine may arrive after the status has changed, so it is polled for.
    ASSERT_TRUE(WaitUntil([&] { return Pretty(*srv).back() == "MaskedPrefs{ExitNodeID=\"\"}"; }));

    // The engine's preferences still naming it do not bring it back.
    ipn::Notify prefs;
    ipn::Prefs p;
    p.ExitNodeID = corvcfg::StableNodeID("nEXIT");
    prefs.Prefs = ipn::PrefsView(p);
    ApplyNote(f, *srv, prefs);
    EXPECT_FALSE(json::parse(f.b->Status()).contains("exitNodeID"));
    // Selecting it again works and forgets the loss.
    ASSERT_EQ(f.b->SetExitNode("nEXIT"), R"({"ok":true})");
    doc = json::parse(f.b->Status());
    EXPECT_EQ(doc["exitNodeID"], "nEXIT");
    EXPECT_FALSE(doc.contains("exitNodeLost"));
  }
}

}  // namespace
}  // namespace halvern::bridge
