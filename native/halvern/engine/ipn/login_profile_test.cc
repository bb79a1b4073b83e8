/*
 * Checks the profile's JSON form and its equality against one sample record. The sample is built
 * anew on each call, so a test can change one copy and compare it with an untouched one.
 */
#include "ipn/login_profile.h"

#include <gtest/gtest.h>

namespace halvern::ipn {
namespace {

LoginProfile SampleProfile() {
  LoginProfile p;
  p.ID = "0a1b";
  p.Name = "alice@example.com";
  p.Key = "profile-0a1b";
  p.UserProfile.ID = 10;
  p.UserProfile.LoginName = "alice@example.com";
  p.UserProfile.Groups = std::vector<std::string>{"g1", "g2"};
  p.NodeID = "nSELF";
  p.ControlURL = "https://control.example";
  return p;
}

TEST(LoginProfileTest, JSONLeavesOutZeroCreatedAndRoundTrips) {
  LoginProfile p = SampleProfile();
  Result<std::string> json = wire::Marshal(p);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->find("Created"), std::string::npos);
  EXPECT_NE(json->find("\"Key\":\"profile-0a1b\""), std::string::npos);

  // 1700000000 seconds after the Unix epoch is 2023-11-14 22:13:20 UTC; with no nanoseconds the
  // text has no fraction.
  p.Created = Time::Unix(1700000000, 0);
  json = wire::Marshal(p);
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find("\"Created\":\"2023-11-14T22:13:20Z\""), std::string::npos) << *json;
  LoginProfile back;
  ASSERT_FALSE(wire::Unmarshal(*json, &back));
  EXPECT_TRUE(back.Equals(p));
  // Equals passes over Created, so a time lost in the round trip would only show up here.
  EXPECT_EQ(back.Created, p.Created);
}

TEST(LoginProfileTest, EqualsIgnoresOnlyCreated) {
  LoginProfile a = SampleProfile(), b = SampleProfile();
  b.Created = Time::Unix(5, 0);
  EXPECT_TRUE(a.Equals(b));
  // The same two groups in swapped order: lists compare element by element, so order counts.
  b.UserProfile.Groups = std::vector<std::string>{"g2", "g1"};
  EXPECT_FALSE(a.Equals(b));
  EXPECT_TRUE(LoginProfileView().Equals(LoginProfileView()));
  EXPECT_FALSE(LoginProfileView(a).Equals(LoginProfileView()));
  // The views refer to separate records, so this holds only because the content is compared.
  EXPECT_TRUE(LoginProfileView(a).Equals(LoginProfileView(SampleProfile())));
}

}  // namespace
}  // namespace halvern::ipn
