/*
 * Runs policy changes, preference edits and exit-node suggestions as three concurrent tasks of 100
 * rounds against one backend, then asks for a suggestion once all have ended, which must succeed
 * and name a node.
 */
#include <gtest/gtest.h>

#include "ipn/ipnlocal/prefs_test_util.h"
#include "runtime/task.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::ExitNetMap;
using testing::ExitPeer;
using testing::PrefsFixture;

// Policy changes arrive on their own task while edits and suggestions run
// on others: mu_ and the allowed-suggestion lock in every interleaving.
TEST(PrefsRace, PolicyChangesWhileEditingAndSuggesting) {
  PrefsFixture f;
  BackendAccess::setNetMap(*f.b, ExitNetMap(true, {ExitPeer(2, 1), ExitPeer(3, 2), ExitPeer(4, 3)}));
  TaskGroup g;
  g.Go("policy", [&] {
    for (int i = 0; i < 100; i++) {
      // Both lists contain "stable-4", so the allowed set never becomes empty in any interleaving.
      // The last round, i = 99, leaves "stable-2" and "stable-4" allowed and AlwaysOn true, as 99
      // % 3 is 0.
      f.polc->Change(pkey::AllowedSuggestedExitNodes,
                     std::vector<std::string>{i % 2 ? "stable-2" : "stable-3", "stable-4"});
      f.polc->Change(pkey::AlwaysOn, i % 3 == 0);
    }
  });
  g.Go("edit", [&] {
    for (int i = 0; i < 100; i++) {
      ipn::MaskedPrefs mp;
      mp.Prefs.Hostname = "h" + std::to_string(i);
      mp.HostnameSet = true;
      if (i % 4 == 0) {
        mp.Prefs.AutoExitNode = ipn::ExitNodeExpression("any");
        mp.AutoExitNodeSet = true;
      }
      (void)f.b->EditPrefsAs(mp, ipnauth::Self());
    }
  });
  g.Go("suggest", [&] {
    for (int i = 0; i < 100; i++) (void)f.b->SuggestExitNode();
  });
  g.Wait();
  auto r = f.b->SuggestExitNode();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->ID.empty());
}

}  // namespace
}  // namespace halvern::ipnlocal
