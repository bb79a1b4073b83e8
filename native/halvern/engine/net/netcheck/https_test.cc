// The HTTPS latency check against a loopback relay stub with a test CA.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "net/netcheck/map_test_util.h"
#include "net/netcheck/netcheck.h"
#include "net/netcheck/relay_stub_test_util.h"

namespace halvern::netcheck {
namespace {

TEST(HTTPSLatencyTest, MeasuresOverTLSAndReportsStatusErrors) {
  auto certs = tlstest::CertDir::Create();
  ASSERT_TRUE(certs.ok()) << certs.error().Message();
  ASSERT_FALSE((*certs)->Make("ca", {.subject = "/CN=Test Relay Root", .ca = true}));
  ASSERT_FALSE((*certs)->Make("relay", {.dns_names = {"relay1.test", "relay2.test"}}, "ca"));
  auto stub = RelayStub::Start(**certs, netip::MustParseAddrPort("127.0.0.1:0"), {"relay1.test"});
  ASSERT_TRUE(stub.ok()) << stub.error().Message();

  std::vector<corvcfg::ZUZURegion> regions{TestRegion(1), TestRegion(2)};
  for (auto& r : regions) {
    auto& n = *(*r.Nodes)[0];
    n.HostName = Sprintf("relay%d.test", r.RegionID.value());
    n.IPv4 = "127.0.0.1";
    n.ZUZUPort = (*stub)->port();
  }
  Client c;
  c.NetMon = netmon::Monitor::NewStatic();
  c.RelayRoots = *tlsconn::CertPool::FromPEM((*certs)->PEM("ca"));
  Mutex mu;
  std::vector<std::string> lines;
  c.Logf = logger::FromLines([&](std::string_view l) {
    MutexLock lk(mu);
    lines.emplace_back(l);
  });
  GetReportOpts opts;
  opts.OnlyTCP443 = true;
  const std::string r2_refused =
      "[v1] netcheck: measuring HTTPS latency of r2 (2): unexpected status code: 404 (Not Found)";
  auto r2_reports = [&] {
    MutexLock lk(mu);
    return std::count(lines.begin(), lines.end(), r2_refused);
  };
  // A report is bounded in real time; on a loaded machine one run may end
  // before a region's handshake does, so a run that did not hear from both
  // regions is repeated.
  Result<ReportPtr> r;
  int served = 0;
  for (int attempt = 0; attempt < 3 && (served == 0 || r2_reports() == 0); attempt++) {
    {
      MutexLock lk(mu);
      lines.clear();
    }
    const int before = (*stub)->served();
    r = c.GetReport(Background(), TestMap(regions), &opts);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    served = (*stub)->served() - before;
  }
  EXPECT_EQ(served, 1);
  EXPECT_EQ((*r)->RegionLatency.size(), 1u);
  EXPECT_TRUE((*r)->RegionLatency.contains(1));
  EXPECT_TRUE((*r)->IPv4);
  EXPECT_FALSE((*r)->UDP);
  EXPECT_EQ((*r)->PreferredZUZU.value(), 1);
  EXPECT_EQ(r2_reports(), 1);
}

}  // namespace
}  // namespace halvern::netcheck
