// The account scope: found from below, absent outside every gate, and
// announcing only changes of what screens show.
#include "app/ui/account/account_scope.h"

#include <gtest/gtest.h>

#include <QWidget>

namespace velmora::ui {
namespace {

TEST(AuthScopeTest, ScreensFindTheAccountAndHearOnlyRealChanges) {
  QWidget gate;
  // Two levels below the gate, so finding the account takes a climb past a widget that has no
  // scope.
  auto* screen = new QWidget(new QWidget(&gate));
  EXPECT_FALSE(VelmoraAuth::maybeOf(screen).has_value());

  bool registerAsked = false;
  VelmoraAuth auth{.user = services::AuthUser{7, "ana@example.test", false, "2026-01-01T00:00:00Z"},
                   .signedIn = true,
                   .signIn = [&](bool registerForm) {
                     registerAsked = registerForm;
                     return util::Pending<util::Unit>::Ready(util::Unit{});
                   }};
  AuthScope::Publish(&gate, auth);
  AuthScope* scope = AuthScope::Find(screen);
  ASSERT_NE(scope, nullptr);
  int changes = 0;
  // Connected after the first Publish, so the count starts at zero and covers replacements alone.
  QObject::connect(scope, &AuthScope::changed, [&changes] { ++changes; });

  std::optional<VelmoraAuth> seen = VelmoraAuth::maybeOf(screen);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->user->email, "ana@example.test");
  (void)seen->signIn(true);
  EXPECT_TRUE(registerAsked);

  // Still announces nothing, although the sign-in operation is copied and set again.
  AuthScope::Publish(&gate, auth);  // equal values
  EXPECT_EQ(changes, 0);
  // The id and flags stay the same, so this fails if only those were compared.
  auth.user->email = "bea@example.test";  // same flags, another user record
  AuthScope::Publish(&gate, auth);
  EXPECT_EQ(changes, 1);
  auth.errorText = "INTERNAL: down";
  AuthScope::Publish(&gate, auth);
  EXPECT_EQ(changes, 2);
  // Each step changes one shown value and must add exactly one announcement, ending at 3.
  auth.isGuest = true;
  AuthScope::Publish(&gate, auth);
  EXPECT_EQ(changes, 3);
}

}  // namespace
}  // namespace velmora::ui
