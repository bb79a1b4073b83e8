// File: net/portmapper/miniupnpd_test_util.h
//
// A real gateway for the port-mapping tests: miniupnpd (NAT-PMP, PCP and
// UPnP) in a namespace between a LAN namespace and a WAN link.
//
//   lan ns                    gw ns (miniupnpd)                  wan ns
//   lan0 192.168.77.2/24 ---- gw0 192.168.77.1/24
//                             wan0 11.22.33.1/24 --------------- up0 11.22.33.2/24
//
// miniupnpd refuses a private or reserved WAN address, hence 11.22.33.1;
// nothing leaves these namespaces. SSDP is sent only inside them.
#pragma once

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/result.h"
#include "net/netip/netip.h"
#include "platform/nstest/nstest.h"

namespace halvern::portmapper::testing {

inline const netip::Addr kMiniupnpdGateway = netip::MustParseAddr("192.168.77.1");
inline const netip::Addr kMiniupnpdLANHost = netip::MustParseAddr("192.168.77.2");
inline const netip::Addr kMiniupnpdWAN = netip::MustParseAddr("11.22.33.1");

class MiniupnpdNet {
 public:
  MiniupnpdNet() = default;
  MiniupnpdNet(const MiniupnpdNet&) = delete;
  MiniupnpdNet& operator=(const MiniupnpdNet&) = delete;
  ~MiniupnpdNet() {
    miniupnpd_.Stop();
    if (!dir_.empty()) (void)nstest::Run({"rm", "-rf", dir_});
  }

  // Why the gateway cannot run here (tools or privileges missing), or empty.
  static std::string Unavailable() { return nstest::Unavailable({"miniupnpd", "nft", "upnpc", "natpmpc"}); }

  // Makes the namespaces and starts miniupnpd; returns once it answers SSDP
  // discovery (which it serves last) and its web server answers.
  Error Start() {
    const std::string sfx = nstest::UniqueSuffix();
    for (const char* n : {"pmlan", "pmgw", "pmwan"}) {
      auto ns = nstest::Namespace::Create(std::string(n) + sfx);
      if (!ns.ok()) return ns.error();
      ns_.push_back(std::move(*ns));
    }
    nstest::Namespace& wan = ns_[2];
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "lan0", "netns", lan().name(), "type", "veth", "peer", "name", "gw0", "netns",
              gw().name()},
             {"ip", "link", "add", "wan0", "netns", gw().name(), "type", "veth", "peer", "name", "up0", "netns",
              wan.name()}}) {
      if (Error err = nstest::Run(argv)) return err;
    }
    const std::vector<std::pair<const nstest::Namespace*, std::vector<std::string>>> steps = {
        {&lan(), {"ip", "addr", "add", "192.168.77.2/24", "dev", "lan0"}},
        {&gw(), {"ip", "addr", "add", "192.168.77.1/24", "dev", "gw0"}},
        {&gw(), {"ip", "addr", "add", "11.22.33.1/24", "dev", "wan0"}},
        {&wan, {"ip", "addr", "add", "11.22.33.2/24", "dev", "up0"}},
        {&lan(), {"ip", "link", "set", "lan0", "up"}},
        {&gw(), {"ip", "link", "set", "gw0", "up"}},
        {&gw(), {"ip", "link", "set", "wan0", "up"}},
        {&wan, {"ip", "link", "set", "up0", "up"}},
        {&lan(), {"ip", "link", "set", "lo", "up"}},
        {&gw(), {"ip", "link", "set", "lo", "up"}},
        {&wan, {"ip", "link", "set", "lo", "up"}},
        {&lan(), {"ip", "route", "add", "default", "via", "192.168.77.1"}},
        {&gw(), {"ip", "route", "add", "default", "via", "11.22.33.2"}},
    };
    for (const auto& [ns, argv] : steps) {
      if (Error err = ns->Exec(argv)) return err;
    }

    dir_ = ::testing::TempDir() + "portmap" + sfx;
    if (Error err = nstest::Run({"mkdir", "-p", dir_})) return err;
    std::ofstream(dir_ + "/rules.nft") << kRuleset;
    std::ofstream(dir_ + "/miniupnpd.conf") << kConfig;
    if (Error err = gw().Exec({"nft", "-f", dir_ + "/rules.nft"})) return err;
    // A pid file of its own: with the default one, a second gateway running
    // at the same time (another test process) refuses to start.
    auto p = nstest::Process::Start(
        gw().ExecArgv({"miniupnpd", "-d", "-f", dir_ + "/miniupnpd.conf", "-P", dir_ + "/miniupnpd.pid"}),
                                    {.stdout_path = dir_ + "/miniupnpd.log"});
    if (!p.ok()) return p.error();
    miniupnpd_ = std::move(*p);
    for (int i = 0; i < 50; i++) {
      if (!lan().Exec({"upnpc", "-m", "lan0", "-s"}, nullptr, {.timeout_seconds = 10})) return Error();
      (void)nstest::Run({"sleep", "0.1"});
    }
    return Error::New("miniupnpd did not start");
  }

  nstest::Namespace& lan() { return ns_[0]; }
  nstest::Namespace& gw() { return ns_[1]; }

  // Runs body in the LAN namespace; tasks it starts stay there too.
  Error InLAN(const std::function<void()>& body) {
    return nstest::InNamespace(lan().name(), [&] {
      body();
      return Error();
    });
  }

  // The mappings the gateway holds, as upnpc lists them.
  Result<std::string> UPnPList() {
    std::string out;
    HV_RETURN_IF_ERROR(lan().Exec({"upnpc", "-u", "http://192.168.77.1:5000/rootDesc.xml", "-l"}, &out));
    return out;
  }

  // miniupnpd's output so far, for failure reports.
  std::string Log() const {
    std::ifstream in(dir_ + "/miniupnpd.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  static constexpr std::string_view kRuleset = R"(table inet filter {
  chain miniupnpd {}
  chain prerouting_miniupnpd {}
  chain postrouting_miniupnpd {}
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
}
)";

  static constexpr std::string_view kConfig = R"(ext_ifname=wan0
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

  std::vector<nstest::Namespace> ns_;
  std::string dir_;
  nstest::Process miniupnpd_;
};

}  // namespace halvern::portmapper::testing
