// Its own program: the environment type is read once per process, so the
// hosted environment must be set before anything asks.
#include <gtest/gtest.h>
#include <net/if.h>
#include <stdlib.h>

#include "net/netmon/state.h"

namespace halvern::netmon {
namespace {

TEST(HostedEnvTest, LinkLocalIPv4CountsInAWSLambda) {
  for (const char* name : {"AWS_LAMBDA_FUNCTION_NAME", "AWS_LAMBDA_FUNCTION_VERSION",
                           "AWS_LAMBDA_INITIALIZATION_TYPE", "AWS_LAMBDA_RUNTIME_API"}) {
    setenv(name, "x", 1);
  }
  auto os = std::make_shared<OSInterface>();
  os->index = 2;
  os->name = "en0";
  os->flags = IFF_UP | IFF_RUNNING;
  os->addrs = {netip::MustParsePrefix("169.254.3.4/16"), netip::MustParsePrefix("fe80::1/64")};
  Interface iface;
  iface.Interface = os;
  auto s = BuildState({iface}, 0);
  EXPECT_TRUE(s->HaveV4);
  EXPECT_FALSE(s->HaveV6);
}

}  // namespace
}  // namespace halvern::netmon
