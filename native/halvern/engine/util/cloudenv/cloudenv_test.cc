#include "util/cloudenv/cloudenv.h"

#include <gtest/gtest.h>

namespace halvern::cloudenv {
namespace {

TEST(CloudenvTest, ResolversAndInternalNames) {
  EXPECT_EQ(Get(), "");
  EXPECT_EQ(ResolverIP(kAWS), "169.254.169.253");
  EXPECT_EQ(ResolverIP(kAzure), "168.63.129.16");
  EXPECT_EQ(ResolverIP(kGCP), "169.254.169.254");
  EXPECT_EQ(ResolverIP(""), "");
  EXPECT_EQ(ResolverIP("other"), "");

  const std::string h = ResolverIP(kHetzner);
  EXPECT_TRUE(h == "185.12.64.1" || h == "185.12.64.2") << h;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(ResolverIP(kHetzner), h) << "the pick must stay for the process";
  const std::string d = ResolverIP(kDigitalOcean);
  EXPECT_TRUE(d == "67.207.67.2" || d == "67.207.67.3") << d;

  EXPECT_TRUE(HasInternalTLD(kAWS));
  EXPECT_TRUE(HasInternalTLD(kGCP));
  EXPECT_FALSE(HasInternalTLD(kAzure));
  EXPECT_FALSE(HasInternalTLD(""));
}

}  // namespace
}  // namespace halvern::cloudenv
