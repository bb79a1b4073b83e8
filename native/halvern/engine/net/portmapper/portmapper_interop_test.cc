// The mapper against a real gateway: miniupnpd (NAT-PMP, PCP and UPnP) in a
// namespace between a LAN namespace and a WAN link.
//
//   lan ns                    gw ns (miniupnpd)                  wan ns
//   lan0 192.168.77.2/24 ---- gw0 192.168.77.1/24
//                             wan0 11.22.33.1/24 --------------- up0 11.22.33.2/24
//
// miniupnpd refuses a private or reserved WAN address, hence 11.22.33.1;
// nothing leaves these namespaces. SSDP is sent only inside them.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <mutex>

#include "base/sprintf.h"
#include "net/portmapper/client.h"
#include "net/portmapper/upnp.h"
#include "platform/nstest/nstest.h"

namespace halvern::portmapper {
namespace {

const netip::Addr kGateway = netip::MustParseAddr("192.168.77.1");
const netip::Addr kSelf = netip::MustParseAddr("192.168.77.2");
const netip::Addr kWAN = netip::MustParseAddr("11.22.33.1");
constexpr uint16_t kLocalPort = 41641;

constexpr std::string_view kRuleset = R"(table inet filter {
  chain miniupnpd {}
  chain prerouting_miniupnpd {}
  chain postrouting_miniupnpd {}
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
}
)";

constexpr std::string_view kConfig = R"(ext_ifname=wan0
listening_ip=gw0
http_port=5000
enable_natpmp=yes
enable_upnp=yes
secure_mode=no
system_uptime=yes
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
)";

class PortmapperInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = nstest::Unavailable({"miniupnpd", "nft", "upnpc", "natpmpc"}); !why.empty()) {
      GTEST_SKIP() << why;
    }
    const std::string sfx = nstest::UniqueSuffix();
    for (const char* n : {"pmlan", "pmgw", "pmwan"}) {
      auto ns = nstest::Namespace::Create(std::string(n) + sfx);
      ASSERT_TRUE(ns.ok()) << ns.error().Message();
      ns_.push_back(std::move(*ns));
    }
    Run({"ip", "link", "add", "lan0", "netns", lan().name(), "type", "veth", "peer", "name", "gw0", "netns",
         gw().name()});
    Run({"ip", "link", "add", "wan0", "netns", gw().name(), "type", "veth", "peer", "name", "up0", "netns",
         ns_[2].name()});
    In(lan(), {"ip", "addr", "add", "192.168.77.2/24", "dev", "lan0"});
    In(gw(), {"ip", "addr", "add", "192.168.77.1/24", "dev", "gw0"});
    In(gw(), {"ip", "addr", "add", "11.22.33.1/24", "dev", "wan0"});
    In(ns_[2], {"ip", "addr", "add", "11.22.33.2/24", "dev", "up0"});
    for (const auto& [ns, dev] : std::vector<std::pair<nstest::Namespace*, const char*>>{
             {&ns_[0], "lan0"}, {&ns_[1], "gw0"}, {&ns_[1], "wan0"}, {&ns_[2], "up0"},
             {&ns_[0], "lo"}, {&ns_[1], "lo"}, {&ns_[2], "lo"}}) {
      In(*ns, {"ip", "link", "set", dev, "up"});
    }
    In(lan(), {"ip", "route", "add", "default", "via", "192.168.77.1"});
    In(gw(), {"ip", "route", "add", "default", "via", "11.22.33.2"});

    dir_ = ::testing::TempDir() + "portmap" + sfx;
    Run({"mkdir", "-p", dir_});
    Write(dir_ + "/rules.nft", kRuleset);
    Write(dir_ + "/miniupnpd.conf", kConfig);
    In(gw(), {"nft", "-f", dir_ + "/rules.nft"});
    auto p = nstest::Process::Start(gw().ExecArgv({"miniupnpd", "-d", "-f", dir_ + "/miniupnpd.conf"}),
                                    {.stdout_path = dir_ + "/miniupnpd.log"});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    miniupnpd_ = std::move(*p);
    // Up once it answers SSDP discovery (which it serves last) and its web
    // server answers.
    bool up = false;
    for (int i = 0; i < 50 && !up; i++) {
      up = !lan().Exec({"upnpc", "-m", "lan0", "-s"}, nullptr, {.timeout_seconds = 10});
      if (!up) Run({"sleep", "0.1"});
    }
    ASSERT_TRUE(up) << "miniupnpd did not start";
  }
  void TearDown() override {
    miniupnpd_.Stop();
    if (HasFailure() && !dir_.empty()) {
      std::ifstream in(dir_ + "/miniupnpd.log");
      std::cerr << "miniupnpd log:\n" << in.rdbuf();
    }
    if (!dir_.empty()) (void)nstest::Run({"rm", "-rf", dir_});
  }

  nstest::Namespace& lan() { return ns_[0]; }
  nstest::Namespace& gw() { return ns_[1]; }
  void Run(const std::vector<std::string>& argv) {
    Error err = nstest::Run(argv);
    ASSERT_FALSE(err) << err.Message();
  }
  void In(const nstest::Namespace& ns, std::vector<std::string> argv) {
    Error err = ns.Exec(std::move(argv));
    ASSERT_FALSE(err) << err.Message();
  }
  static void Write(const std::string& path, std::string_view text) { std::ofstream(path) << text; }
  std::string UPnPList() {
    std::string out;
    Error err = lan().Exec({"upnpc", "-u", "http://192.168.77.1:5000/rootDesc.xml", "-l"}, &out);
    EXPECT_FALSE(err) << err.Message();
    return out;
  }
  // Runs body in the LAN namespace; tasks it starts stay there too.
  void InLAN(const std::function<void()>& body) {
    Error err = nstest::InNamespace(lan().name(), [&] {
      body();
      return Error();
    });
    ASSERT_FALSE(err) << err.Message();
  }

  std::vector<nstest::Namespace> ns_;
  std::string dir_;
  nstest::Process miniupnpd_;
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
      c->SetGatewayLookupFunc([] { return std::make_tuple(kGateway, kSelf, true); });
      c->SetLocalPort(kLocalPort);

      // miniupnpd delays SSDP answers by up to the search's MX (2 s), so
      // one 250 ms probe may miss them; later probes ask again.
      bool seen = false;
      for (int i = 0; i < 40 && !seen; i++) {
        auto [res, err] = c->Probe(Background());
        ASSERT_FALSE(err) << err.Message();
        seen = proto == "pcp" ? res.PCP : proto == "pmp" ? res.PMP : res.UPnP;
      }
      ASSERT_TRUE(seen) << proto << " not seen by probes\n" << log;

      auto r = c->createOrGetMapping(Background());
      ASSERT_TRUE(r.ok()) << proto << ": " << r.error().Message() << "\n" << log;
      EXPECT_EQ(r->m->MappingType(), proto);
      EXPECT_EQ(r->external.addr(), kWAN);
      const std::string internal = Sprintf("->%v:%d", kSelf, kLocalPort);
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
