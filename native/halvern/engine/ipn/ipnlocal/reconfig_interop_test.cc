// The automatic one-CGNAT-route rule and the interface split against the
// interfaces of a fresh network namespace.
#include <gtest/gtest.h>

#include "ipn/ipnlocal/node_backend_test_util.h"
#include "ipn/ipnlocal/reconfig.h"
#include "platform/nstest/nstest.h"

namespace halvern::ipnlocal {
namespace {

TEST(ReconfigInterop, CGNATInterfaceAndInterfaceSplit) {
  if (std::string why = nstest::Unavailable({"ip"}); !why.empty()) GTEST_SKIP() << why;
  auto ns = nstest::Namespace::Create("rcfg-" + nstest::UniqueSuffix());
  ASSERT_TRUE(ns.ok()) << ns.error().Message();
  ASSERT_FALSE(ns->Exec({"ip", "link", "set", "lo", "up"}));

  const auto inNS = [&](const char* os, bool* oneRoute, interfacePrefixes* split) {
    ASSERT_FALSE(nstest::InNamespace(ns->name(), [&]() -> Error {
      testing::LogLines log;
      *oneRoute = shouldUseOneCGNATRoute(log.Logf(), netmon::Monitor::NewStatic().get(), nullptr, os);
      HV_ASSIGN_OR_RETURN(*split, internalAndExternalInterfaces());
      return Error();
    }));
  };
  bool one = false;
  interfacePrefixes split;
  inNS("macOS", &one, &split);
  EXPECT_TRUE(one);
  EXPECT_EQ(split.internal, testing::TestPrefixes({"127.0.0.0/8"}));
  EXPECT_TRUE(split.external.empty());

  // A veth pair inside the namespace: both ends up give it a carrier.
  ASSERT_FALSE(ns->Exec({"ip", "link", "add", "cg0", "type", "veth", "peer", "name", "cg1"}));
  ASSERT_FALSE(ns->Exec({"ip", "addr", "add", "100.100.5.5/24", "dev", "cg0"}));
  ASSERT_FALSE(ns->Exec({"ip", "addr", "add", "192.168.77.5/24", "dev", "cg0"}));
  ASSERT_FALSE(ns->Exec({"ip", "link", "set", "cg0", "up"}));
  ASSERT_FALSE(ns->Exec({"ip", "link", "set", "cg1", "up"}));
  ASSERT_FALSE(nstest::WaitLinkUp(*ns, "cg0"));
  inNS("macOS", &one, &split);
  EXPECT_FALSE(one);
  // The CGNAT address is a mesh address: neither list has it.
  EXPECT_EQ(split.external, testing::TestPrefixes({"192.168.77.0/24", "fe80::/64"}));
  inNS("linux", &one, &split);
  EXPECT_FALSE(one);
  inNS("android", &one, &split);
  EXPECT_FALSE(one);
}

}  // namespace
}  // namespace halvern::ipnlocal
