/*
 * Drives exit-node switching and resolution through a backend fixture and checks the stored prefs,
 * the returned view and the notifications. Some tests seed prefs and call SetUseExitNodeEnabled or
 * RefreshExitNode, while others pass a local Prefs to reconcile and inspect it in place. The
 * network map, the policy list and the last suggestion are the inputs that steer a resolution.
 * Tests that count notifications clear them after the setup, so only the call under test is
 * measured.
 */
#include <gtest/gtest.h>

#include "ipn/ipnlocal/prefs_test_util.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::ExitNetMap;
using testing::ExitPeer;
using testing::PrefsAccess;
using testing::PrefsFixture;

const corvcfg::StableNodeID kAutoAny("auto:any");

corvcfg::StableNodeID exitID(int id) { return corvcfg::StableNodeID("stable-" + std::to_string(id)); }

TEST(ExitNode, DisableAndEnableWithAutomaticSelection) {
  PrefsFixture f;
  ipn::Prefs p = ipn::NewPrefs();
  p.AutoExitNode = ipn::ExitNodeExpression("any");
  p.ExitNodeID = kAutoAny;
  f.Seed(p);
  auto r = f.b->SetUseExitNodeEnabled(ipnauth::Self(), false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE((*r)->ExitNodeID.empty());
  EXPECT_FALSE((*r)->AutoExitNode.IsSet());
  EXPECT_EQ(f.Prefs()->InternalExitNodePrior, corvcfg::StableNodeID("auto:any"));
  // Disabling again does nothing.
  ASSERT_TRUE(f.b->SetUseExitNodeEnabled(ipnauth::Self(), false).ok());
  // The saved choice must survive the second disable, which finds ExitNodeID already empty and
  // returns before building an edit.
  EXPECT_EQ(f.Prefs()->InternalExitNodePrior, corvcfg::StableNodeID("auto:any"));

  r = f.b->SetUseExitNodeEnabled(ipnauth::Self(), true);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(f.Prefs()->AutoExitNode, ipn::ExitNodeExpression("any"));
  EXPECT_EQ(f.Prefs()->ExitNodeID, kAutoAny);  // nothing to suggest yet

  // The next resolution with a candidate picks it.
  BackendAccess::setNetMap(*f.b, ExitNetMap(true, {ExitPeer(4, 1)}));
  f.b->RefreshExitNode();
  EXPECT_EQ(f.Prefs()->ExitNodeID, exitID(4));
}

TEST(ExitNode, LiteralAutoPriorIsRestoredAsAnID) {
  PrefsFixture f;
  ipn::Prefs p = ipn::NewPrefs();
  // The prefix with nothing after it fails the size() > 5 test in SetUseExitNodeEnabled, so no
  // automatic expression may appear.
  p.InternalExitNodePrior = corvcfg::StableNodeID("auto:");
  f.Seed(p);
  auto r = f.b->SetUseExitNodeEnabled(ipnauth::Self(), true);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(f.Prefs()->ExitNodeID, corvcfg::StableNodeID("auto:"));
  EXPECT_FALSE(f.Prefs()->AutoExitNode.IsSet());
}

TEST(ExitNode, EnableWithoutPriorFails) {
  PrefsFixture f;
  auto r = f.b->SetUseExitNodeEnabled(ipnauth::Self(), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no exit node IP to enable & prior exit node IP was never resolved an a node");
  ipn::Prefs p = ipn::NewPrefs();
  // An address without an ID still counts as off, so enabling goes on to look for a prior choice
  // and fails with the other message.
  p.ExitNodeIP = netip::MustParseAddr("100.64.0.77");
  f.Seed(p);
  r = f.b->SetUseExitNodeEnabled(ipnauth::Self(), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no prior exit node to enable");
}

TEST(ExitNode, EnableWhileInUseReturnsTheStrippedPrefs) {
  PrefsFixture f;
  ipn::Prefs p = ipn::NewPrefs();
  p.ExitNodeID = exitID(2);
  p.Persist.emplace();
  // A real key gives the returned view something to leak. The early return skips the edit, so it
  // must strip keys itself.
  p.Persist->PrivateNodeKey = key::NewNode();
  f.Seed(p);
  f.ClearNotes();
  auto r = f.b->SetUseExitNodeEnabled(ipnauth::Self(), true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->ExitNodeID, exitID(2));
  EXPECT_EQ(r->ToBytes().find("privkey:"), std::string::npos);
  EXPECT_TRUE(f.Notes().empty());
}

TEST(ExitNode, AddressResolvesToAPeerOrIsKept) {
  PrefsFixture f;
  BackendAccess::setNetMap(*f.b, ExitNetMap(false, {ExitPeer(3)}));
  ipn::Prefs p = ipn::NewPrefs();
  p.ExitNodeIP = netip::MustParseAddr("100.64.0.77");
  // The stale ID must go even though no peer in the map has address 100.64.0.77. Clearing it is
  // the change that makes reconcile return true.
  p.ExitNodeID = exitID(9);
  EXPECT_TRUE(PrefsAccess::reconcile(*f.b, p));
  EXPECT_TRUE(p.ExitNodeID.empty());
  EXPECT_EQ(p.ExitNodeIP, netip::MustParseAddr("100.64.0.77"));

  p.ExitNodeIP = netip::MustParseAddr("100.64.0.3");
  EXPECT_TRUE(PrefsAccess::reconcile(*f.b, p));
  EXPECT_EQ(p.ExitNodeID, exitID(3));
  EXPECT_FALSE(p.ExitNodeIP.IsValid());
}

// Without a possible suggestion an allowed current choice stays; an earlier
// suggestion wins over it.
TEST(ExitNode, AutomaticSelectionWithoutASuggestion) {
  PrefsFixture f;
  ipn::Prefs p = ipn::NewPrefs();
  p.AutoExitNode = ipn::ExitNodeExpression("any");
  p.ExitNodeID = exitID(5);
  // No network map is set and nothing was suggested before, so the current ID is kept. With no
  // policy list any non-empty ID is allowed, and writing the same ID back reports no change.
  EXPECT_FALSE(PrefsAccess::reconcile(*f.b, p));
  EXPECT_EQ(p.ExitNodeID, exitID(5));
  EXPECT_EQ(f.ts.log->Count("failed to select auto exit node"), 0);

  // The list now holds only "stable-6", so "stable-5" is refused and the unresolved ID takes its
  // place.
  f.polc->Change(pkey::AllowedSuggestedExitNodes, std::vector<std::string>{"stable-6"});
  EXPECT_TRUE(PrefsAccess::reconcile(*f.b, p));
  EXPECT_EQ(p.ExitNodeID, kAutoAny);

  // A remembered suggestion is used before the current ID is checked against the policy, so
  // "stable-7" replaces the unresolved ID.
  PrefsAccess::setLastSuggested(*f.b, exitID(7));
  EXPECT_TRUE(PrefsAccess::reconcile(*f.b, p));
  EXPECT_EQ(p.ExitNodeID, exitID(7));
}

TEST(ExitNode, ResolutionIsStoredReportedAndTold) {
  PrefsFixture f;
  ipn::Prefs p = ipn::NewPrefs();
  p.WantRunning = true;
  p.AutoExitNode = ipn::ExitNodeExpression("any");
  p.ExitNodeID = kAutoAny;
  PrefsAccess::setPrefs(*f.b, p);
  f.ClearNotes();
  // Hostinfo is sent from a tracked task, not within the call, so the test records the count
  // beforehand and waits for one more.
  const int hostinfoBefore = f.ts.log->Count("cc: SetHostinfo");
  BackendAccess::setNetMap(*f.b, ExitNetMap(true, {ExitPeer(2, 1), ExitPeer(3, 8)}));
  f.b->RefreshExitNode();
  EXPECT_EQ(f.Prefs()->ExitNodeID, exitID(3));
  EXPECT_TRUE(f.ts.log->WaitFor("cc: SetHostinfo", hostinfoBefore + 1));
  EXPECT_EQ(BackendAccess::hostInfoWithServices(*f.b).ExitNodeID, exitID(3));
  EXPECT_GE(f.PrefsNotes(), 1u);
  // Nothing changed: nothing is stored or told.
  f.ClearNotes();
  f.b->RefreshExitNode();
  // The same peer is suggested again, so setExitNodeByID reports no change and
  // resolveExitNodeLocked returns before saving or notifying.
  EXPECT_EQ(f.PrefsNotes(), 0u);
}

}  // namespace
}  // namespace halvern::ipnlocal
