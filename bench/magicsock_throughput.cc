// Magic socket throughput: iperf3 (one TCP stream, each direction) through
// two pairs of our WireGuard devices on the same veth pair between two
// network namespaces: one pair over the magic socket (direct UDP, the best
// address preset) and one over the plain UDP bind. Both pairs are set up
// first; then three rounds run each pair in turn, and each direction's
// figure is the median of its rounds. Any failed set-up or iperf3 run fails
// the whole run (exit status 1, ratio=nan). The last line is
// ratio=<magic socket pair / plain bind pair>, each pair's figure being the
// mean of its two directions' medians.
//
//   magicsock_throughput [--seconds N]
//
// Needs root, /dev/net/tun and iperf3. The program runs itself inside a
// namespace (--device ...) to host each device.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "our_device.h"
#include "tunnel_pair.h"
#include "net/netns/netns.h"
#include "platform/nstest/nstest.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/linux_tun.h"
#include "platform/wireguard/udp_bind.h"
#include "platform/wireguard/wgtest/key_text.h"
#include "wgengine/magicsock/magicsock.h"

namespace wg = halvern::wireguard;
namespace ms = halvern::magicsock;
namespace nstest = halvern::nstest;
using halvern::Error;

namespace {

constexpr int kMTU = 1420;

// --device: hosts one of our devices in the current namespace until SIGTERM.
int RunDevice(int argc, char** argv) {
  halvern::bench::DeviceFlags d;
  if (!halvern::bench::ParseDeviceFlags(argc, argv, &d)) return 2;
  sigset_t set = halvern::bench::BlockStopSignals();

  auto tun = wg::LinuxTun::Create(d.ifname, kMTU);
  if (!tun.ok()) return 1;
  std::shared_ptr<wg::Bind> bind;
  std::shared_ptr<ms::Conn> conn;
  wg::EndpointPtr ep;
  if (d.bind == "magicsock") {
    halvern::netns::SetDisableBindConnToInterface(halvern::logger::Discard, true);
    ms::Options o;
    o.EventBus = halvern::eventbus::Bus::New();
    o.Logf = halvern::logger::Discard;
    o.NetMon = halvern::netmon::Monitor::NewStatic();
    o.Port = uint16_t(d.port);
    auto c = ms::Conn::New(o);
    if (!c.ok()) return 1;
    conn = *c;
    auto node_key = halvern::key::NodePublicFromRaw32(d.peer);
    halvern::corvcfg::Node n;
    n.ID = 1;
    n.Key = node_key;
    n.DiscoKey = halvern::key::NewDisco().Public();
    n.Addresses = halvern::wire::List<halvern::netip::Prefix>{halvern::netip::MustParsePrefix(d.allowed)};
    std::vector<halvern::corvcfg::NodeView> peers = {halvern::corvcfg::NodeView(n)};
    conn->SetNetworkMap({}, peers);
    halvern::key::NodePrivate node_priv;
    if (node_priv.UnmarshalText("privkey:" + d.key_hex)) return 2;
    conn->SetPrivateKey(node_priv);
    conn->SetBestAddrForTesting(node_key, ms::EpAddr{halvern::netip::MustParseAddrPort(d.endpoint), {}});
    bind = conn->Bind();
    auto e = conn->ParseEndpoint(node_key.UntypedHexString());
    if (!e.ok()) return 1;
    ep = *e;
  } else {
    bind = std::make_shared<wg::UdpBind>();
    auto e = bind->ParseEndpoint(d.endpoint);
    if (!e.ok()) return 1;
    ep = *e;
  }
  auto dev = wg::Device::New(*tun, bind, wg::DeviceLogger{});
  if (dev->SetPrivateKey(d.priv)) return 1;
  dev->SetListenPort(uint16_t(d.port));
  auto p = dev->NewPeer(d.peer);
  if (!p.ok()) return 1;
  (*p)->SetAllowedIPs({halvern::netip::MustParsePrefix(d.allowed)});
  (*p)->SetEndpoint(ep);
  if (Error err = dev->Up()) {
    std::cerr << err.Message() << "\n";
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  dev->Close();
  if (conn) conn->Close();
  return 0;
}

Error StartPair(const std::string& self, halvern::bench::VethWorld& w, const std::string& sfx, const std::string& kind, int port,
                const std::string& subnet, const std::string& tag) {
  const nstest::Namespace* ns[2] = {&*w.a, &*w.b};
  const char* veth[2] = {"10.221.0.1", "10.221.0.2"};
  wg::Key priv[2] = {wg::NewPrivateKey(), wg::NewPrivateKey()};
  for (int i = 0; i < 2; i++) {
    std::string ifname = "mb" + tag + (i ? "b" : "a") + sfx;
    std::string key_file = "/tmp/msb-k" + tag + std::to_string(i) + "-" + sfx;
    {
      std::ofstream f(key_file);
      f << wg::KeyHex(priv[i]) << "\n";
    }
    chmod(key_file.c_str(), 0600);
    std::string allowed = subnet + "." + std::to_string(2 - i) + "/32";
    auto p = nstest::Process::Start(ns[i]->ExecArgv(
        {self, "--device", "--ifname", ifname, "--private-key-file", key_file, "--listen-port", std::to_string(port),
         "--peer", wg::KeyHex(wg::PublicKeyOf(priv[1 - i])), "--endpoint",
         std::string(veth[1 - i]) + ":" + std::to_string(port), "--allowed-ip", allowed, "--bind", kind}));
    if (!p.ok()) return p.error();
    w.procs.push_back(std::move(*p));
    Error up = halvern::bench::AddressTunnel(*ns[i], ifname, subnet + "." + std::to_string(i + 1) + "/24");
    unlink(key_file.c_str());
    if (up) return up;
  }
  return Error();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--device") return RunDevice(argc, argv);
  using halvern::bench::TunnelSpec;
  auto pair = [](std::string mode, int port, std::string tag) {
    return [=](const std::string& self, halvern::bench::VethWorld& w, const std::string& sfx,
               const std::string& subnet) { return StartPair(self, w, sfx, mode, port, subnet, tag); };
  };
  return halvern::bench::RunTunnelComparison("magicsock_throughput", argc, argv, "msb", "msb", "10.221.0",
                                             {TunnelSpec{"magic socket", "10.222.0", pair("magicsock", 51820, "m")},
                                              TunnelSpec{"plain bind", "10.223.0", pair("udp", 51821, "u")}},
                                             kMTU);
}
