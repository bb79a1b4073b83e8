/*
 * Runs the rtnetlink socket and the link removal watch against a real kernel, inside a network
 * namespace made for each test. The fixture creates the namespace, and the test bodies run through
 * InNamespace, so the sockets and the TUN device they open belong to it. The results are checked
 * twice: through the library's own listings and through the output of the ip tool.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include "platform/nstest/nstest.h"
#include "platform/rtnl/rtnl.h"
#include "platform/tun/tun.h"

namespace halvern::rtnl {
namespace {

class RtnlInterop : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the bodies may use ns_
  // without checking that it is set.
  void SetUp() override {
    if (std::string why = nstest::Unavailable({"ip"}); !why.empty()) GTEST_SKIP() << why;
    Result<nstest::Namespace> ns = nstest::Namespace::Create("prtnl" + nstest::UniqueSuffix());
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_.emplace(std::move(*ns));
  }
  // Gives back the error text in place of the output when the command fails, so a mismatch shows
  // the cause.
  std::string Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    std::string out;
    Error err = ns_->Exec(args, &out);
    return err ? err.Message() : out;
  }
  std::optional<nstest::Namespace> ns_;
};

// Compares the destination as text, so dst must be spelled the way Prefix::String prints it.
bool Has(const std::vector<Route>& routes, const std::string& dst, int oif) {
  return std::any_of(routes.begin(), routes.end(), [&](const Route& r) {
    return r.dst.String() == dst && r.oif == oif && r.protocol == kRouteProtocol;
  });
}

TEST_F(RtnlInterop, AddressesAndTaggedRoutesOnATun) {
  // ASSERT macros need a void function, so this body uses EXPECT and returns set-up failures as an
  // Error for the check at the end.
  Error err = nstest::InNamespace(ns_->name(), [&]() -> Error {
    Result<int> fd = tun::OpenNativeTUN(1280);
    if (!fd.ok()) return fd.error();
    const std::string dev = tun::InterfaceName(*fd).value_or("");
    const int ifindex = static_cast<int>(if_nametoindex(dev.c_str()));
    Result<std::unique_ptr<Socket>> s = Socket::Open();
    if (!s.ok()) return s.error();
    Socket& nl = **s;

    EXPECT_FALSE(nl.AddAddress(ifindex, netip::MustParsePrefix("100.64.0.5/32")));
    EXPECT_FALSE(nl.AddAddress(ifindex, netip::MustParsePrefix("fd7a:115c:a1e0::5/128")));
    // No prefix route of the kernel's: only ours lead into the device.
    EXPECT_EQ(Ip({"-6", "route", "show", "dev", dev, "proto", "kernel"}).find("fd7a"), std::string::npos);
    Result<std::vector<InterfaceAddress>> addrs = nl.Addresses();
    // At least two, not exactly two: the kernel may add an IPv6 link-local address of its own.
    EXPECT_TRUE(addrs.ok() && std::count_if(addrs->begin(), addrs->end(), [&](const InterfaceAddress& a) {
                  return a.ifindex == ifindex;
                }) >= 2);

    EXPECT_FALSE(nl.AddRoute(netip::MustParsePrefix("100.64.0.0/10"), ifindex));
    EXPECT_FALSE(nl.AddRoute(netip::MustParsePrefix("fd7a:115c:a1e0::/48"), ifindex));
    EXPECT_EQ(ErrnoOf(nl.AddRoute(netip::MustParsePrefix("100.64.0.0/10"), ifindex)), EEXIST);
    EXPECT_NE(Ip({"route", "show", "proto", "77"}).find("100.64.0.0/10 dev " + dev), std::string::npos);

    Result<int> via = nl.RouteInterface(netip::MustParseAddr("100.100.1.2"));
    EXPECT_TRUE(via.ok() && *via == ifindex);
    EXPECT_NE(ErrnoOf(nl.RouteInterface(netip::MustParseAddr("203.0.113.1")).error()), 0);

    Result<std::vector<Route>> v4 = nl.Routes(AF_INET), v6 = nl.Routes(AF_INET6);
    EXPECT_TRUE(v4.ok() && Has(*v4, "100.64.0.0/10", ifindex));
    EXPECT_TRUE(v6.ok() && Has(*v6, "fd7a:115c:a1e0::/48", ifindex));
    for (const Route& r : *v4) {
      if (r.protocol == kRouteProtocol) {
        EXPECT_FALSE(nl.DeleteRoute(r));
      }
    }
    EXPECT_EQ(Ip({"route", "show", "proto", "77"}), "");

    // The watch reports only removals after its opening, so it must be open before the descriptor
    // is closed, which removes the interface.
    Result<std::unique_ptr<LinkRemovalWatch>> watch = LinkRemovalWatch::Open();
    if (!watch.ok()) return watch.error();
    ::close(*fd);
    std::optional<std::vector<LinkRemovalWatch::Removed>> gone = (*watch)->Wait();
    EXPECT_TRUE(gone && gone->size() == 1 && (*gone)[0].ifindex == ifindex && (*gone)[0].name == dev);
    return Error();
  });
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(RtnlInterop, StopEndsAWait) {
  Error err = nstest::InNamespace(ns_->name(), [&]() -> Error {
    Result<std::unique_ptr<LinkRemovalWatch>> watch = LinkRemovalWatch::Open();
    if (!watch.ok()) return watch.error();
    // Stop may run before or after Wait begins; Wait must come back empty in both orders.
    std::thread stopper([&] { (*watch)->Stop(); });
    EXPECT_FALSE((*watch)->Wait().has_value());
    stopper.join();
    return Error();
  });
  EXPECT_FALSE(err) << err.Message();
}

}  // namespace
}  // namespace halvern::rtnl
