// The mapper against a real gateway: miniupnpd in a namespace (see
// miniupnpd_test_util.h).
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/sprintf.h"
#include "net/portmapper/client.h"
#include "net/portmapper/miniupnpd_test_util.h"
#include "net/portmapper/upnp.h"

namespace halvern::portmapper {
namespace {

using testing::kMiniupnpdGateway;
using testing::kMiniupnpdLANHost;
using testing::kMiniupnpdWAN;
constexpr uint16_t kLocalPort = 41641;
// The MX of the probe's searches, with room for a busy gateway.
constexpr std::chrono::milliseconds kSSDPAnswerWindow{2500};
// A hang guard: a quiet machine needs one probe.
constexpr int kMaxProbes = 12;

class PortmapperInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::MiniupnpdNet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    Error err = net_.Start();
    ASSERT_FALSE(err) << err.Message() << "\n" << net_.Log();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "miniupnpd log:\n" << net_.Log();
  }

  nstest::Namespace& lan() { return net_.lan(); }
  std::string UPnPList() {
    auto out = net_.UPnPList();
    EXPECT_TRUE(out.ok()) << out.error().Message();
    return out.ok() ? *out : std::string();
  }
  void InLAN(const std::function<void()>& body) {
    Error err = net_.InLAN(body);
    ASSERT_FALSE(err) << err.Message();
  }

  testing::MiniupnpdNet net_;
};

TEST_F(PortmapperInteropTest, MapsOverEachProtocolAndReleases) {
  for (std::string_view proto : {"pcp", "pmp", "upnp"}) {
    SCOPED_TRACE(proto);
    InLAN([&] {
      std::mutex log_mu;
      std::string log;
      auto bus = eventbus::Bus::New();
      auto c = Client::New(ClientConfig{
          .EventBus = bus,
          .Logf = logger::FromLines([&](std::string_view l) {
            std::lock_guard g(log_mu);
            log += std::string(l) + "\n";
          }),
          .NetMon = netmon::Monitor::NewStatic(),
          .DebugKnobs = DebugKnobs{.DisableUPnPFunc = [proto] { return proto != "upnp"; },
                                   .DisablePMPFunc = [proto] { return proto != "pmp"; },
                                   .DisablePCPFunc = [proto] { return proto != "pcp"; }}});
      c->SetGatewayLookupFunc([] { return std::make_tuple(kMiniupnpdGateway, kMiniupnpdLANHost, true); });
      c->SetLocalPort(kLocalPort);

      // miniupnpd delays SSDP answers by up to the search's MX (2 s), and
      // on a busy machine often past a probe's 250 ms window. Every missed
      // probe leaves a queue of answers bound for its closed socket; probing
      // again at once only lengthens that queue until no answer comes in
      // time. So a miss waits out the answer window before asking again.
      const auto started = std::chrono::steady_clock::now();
      int probes = 0;
      bool seen = false;
      while (!seen && probes < kMaxProbes) {
        if (probes++ > 0) std::this_thread::sleep_for(kSSDPAnswerWindow);
        auto [res, err] = c->Probe(Background());
        ASSERT_FALSE(err) << err.Message();
        seen = proto == "pcp" ? res.PCP : proto == "pmp" ? res.PMP : res.UPnP;
      }
      std::cout << proto << " seen after " << probes << " probe(s), "
                << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";
      ASSERT_TRUE(seen) << proto << " not seen by probes\n" << log;

      auto r = c->createOrGetMapping(Background());
      ASSERT_TRUE(r.ok()) << proto << ": " << r.error().Message() << "\n" << log;
      EXPECT_EQ(r->m->MappingType(), proto);
      EXPECT_EQ(r->external.addr(), kMiniupnpdWAN);
      const std::string internal = Sprintf("->%v:%d", kMiniupnpdLANHost, kLocalPort);
      std::string listed = UPnPList();
      EXPECT_NE(listed.find(internal), std::string::npos) << listed;
      if (proto == "upnp") {
        EXPECT_NE(listed.find("'corvane-portmap'"), std::string::npos) << listed;
      }

      // Another client maps beside ours.
      std::string out;
      Error nat = lan().Exec({"natpmpc", "-g", "192.168.77.1", "-a", "1234", "1234", "udp", "600"}, &out);
      EXPECT_FALSE(nat) << nat.Message();
      EXPECT_NE(out.find("Mapped public port 1234"), std::string::npos) << out;

      EXPECT_FALSE(c->Close());
      listed = UPnPList();
      EXPECT_EQ(listed.find(internal), std::string::npos) << listed;
      bus->Close();
    });
  }
}

}  // namespace
}  // namespace halvern::portmapper
