#include "ipn/ipnauth/actor.h"

#include <gtest/gtest.h>

namespace halvern::ipnauth {
namespace {

TEST(ClientIDTest, TextAndJSONForms) {
  EXPECT_EQ(NoClientID.String(), "(none)");
  ClientID s;
  ASSERT_FALSE(s.UnmarshalJSON("\"conn-7\""));
  EXPECT_EQ(s.String(), "conn-7");
  EXPECT_EQ(*s.MarshalJSON(), "\"conn-7\"");
  ClientID n;
  ASSERT_FALSE(n.UnmarshalJSON(" 42 "));
  EXPECT_EQ(n.String(), "42");
  EXPECT_FALSE(n == s);
  EXPECT_TRUE(ClientID().UnmarshalJSON("{"));
}

TEST(SelfTest, FullRightsAndNoIdentity) {
  const Actor& self = Self();
  EXPECT_FALSE(self.CheckProfileAccess(ipn::LoginProfileView(), ~ProfileAccess{0}, nullptr));
  auto [id, ok] = self.Client();
  EXPECT_FALSE(ok);
  EXPECT_EQ(id, NoClientID);
  EXPECT_EQ(self.UserID(), "");
  EXPECT_EQ(*self.Username(), "");
  EXPECT_FALSE(self.IsLocalAdmin("root"));
}

}  // namespace
}  // namespace halvern::ipnauth
