// Mesh throughput: iperf3 (one TCP stream, each direction) through two
// pairs on the same veth pair between two network namespaces: two full
// userspace engines (TUN with offloads, configured through Reconfig and the
// peer hooks, direct UDP between their magic sockets) and a bare pair of our
// WireGuard devices (TUN with offloads, device and plain UDP bind). Both
// pairs are set up first; then three rounds run each pair in turn, and each
// direction's figure is the median of its rounds. Any failed set-up or
// iperf3 run fails the whole run (exit status 1, ratio=nan). Each pair's
// cost is the CPU time of its two side processes per GB received
// (cpu_per_gb_ms=, with the kernel's part of it beside), and
// cpu_ratio=<engines' cost / the cipher's own, sealing and opening the same
// packets in one thread>. The last line is
// ratio=<engines / bare devices>, each pair's figure being the mean of its
// two directions' medians.
//
//   mesh_throughput [--seconds N]
//
// Needs root, /dev/net/tun and iperf3. The program runs itself inside a
// namespace (--engine or --device ...) to host each side.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "side_program.h"
#include "tunnel_pair.h"
#include "base/sprintf.h"
#include "net/netns/netns.h"
#include "platform/nstest/nstest.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/linux_tun.h"
#include "platform/wireguard/udp_bind.h"
#include "platform/wireguard/wgtest/key_text.h"
#include "wgengine/engine_test_util.h"

namespace wg = halvern::wireguard;
namespace nstest = halvern::nstest;
using halvern::Error;
using halvern::Sprintf;
using halvern::bench::KeyFilePair;
using halvern::bench::ParseSide;
using halvern::bench::SideArgs;

namespace {

constexpr int kMTU = 1420;

// --engine: hosts a full engine in the current namespace until SIGTERM.
int RunEngine(int argc, char** argv) {
  using namespace halvern;
  const SideArgs a = ParseSide(argc, argv);
  sigset_t set = bench::BlockStopSignals();
  netns::SetDisableBindConnToInterface(logger::Discard, true);
  auto tun = wg::LinuxTun::Create(a.ifname, kMTU);
  if (!tun.ok()) return 1;
  auto bus = eventbus::Bus::New();
  wgengine::Config c;
  c.Tun = *tun;
  c.NetMon = netmon::Monitor::NewStatic();
  c.Metrics = std::make_shared<usermetric::Registry>();
  c.EventBus = bus;
  c.ListenPort = uint16_t(a.port);
  auto e = wgengine::NewUserspaceEngine(logger::Discard, c);
  if (!e.ok()) return 1;
  wgengine::MeshNode self, peer;
  const int peer_index = 1 - a.self_index;
  for (auto [n, key, index] : {std::tuple{&self, a.self_key, a.self_index}, std::tuple{&peer, a.peer_key, peer_index}}) {
    n->id = index + 1;
    if (n->priv.UnmarshalText("privkey:" + key)) return 2;
    n->addrs = {netip::MustParsePrefix(Sprintf("100.64.0.%d/32", index + 1))};
  }
  self.engine = std::dynamic_pointer_cast<wgengine::UserspaceEngine>(*e);
  if (self.LinkDirect(peer, netip::MustParseAddrPort(a.endpoint))) return 1;
  int sig = 0;
  sigwait(&set, &sig);
  self.engine->Close();
  bus->Close();
  return 0;
}

// --device: hosts a bare device on the plain UDP bind until SIGTERM.
int RunDevice(int argc, char** argv) {
  const SideArgs a = ParseSide(argc, argv);
  wg::Key priv{}, peer_priv{};
  if (!wg::KeyFromHex(a.self_key, &priv) || !wg::KeyFromHex(a.peer_key, &peer_priv)) return 2;
  sigset_t set = halvern::bench::BlockStopSignals();
  auto tun = wg::LinuxTun::Create(a.ifname, kMTU);
  if (!tun.ok()) return 1;
  auto bind = std::make_shared<wg::UdpBind>();
  auto ep = bind->ParseEndpoint(a.endpoint);
  if (!ep.ok()) return 1;
  auto dev = wg::Device::New(*tun, bind, wg::DeviceLogger{});
  if (dev->SetPrivateKey(priv)) return 1;
  dev->SetListenPort(uint16_t(a.port));
  auto p = dev->NewPeer(wg::PublicKeyOf(peer_priv));
  if (!p.ok()) return 1;
  (*p)->SetAllowedIPs({halvern::netip::MustParsePrefix(Sprintf("100.65.0.%d/32", 2 - a.self_index))});
  (*p)->SetEndpoint(*ep);
  if (Error err = dev->Up()) return 1;
  int sig = 0;
  sigwait(&set, &sig);
  dev->Close();
  return 0;
}

// Starts one side per namespace in `mode` ("--engine" or "--device") with
// mesh addresses <subnet>.1 and <subnet>.2.
Error StartPair(const std::string& self, halvern::bench::VethWorld& w, const std::string& sfx, const std::string& mode, int port,
                const std::string& subnet, const std::string& tag) {
  const nstest::Namespace* ns[2] = {&*w.a, &*w.b};
  const char* veth[2] = {"10.241.0.1", "10.241.0.2"};
  const KeyFilePair key_file("/tmp/meshb-k" + tag, sfx);
  for (int i = 0; i < 2; i++) {
    const std::string ifname = "mt" + tag + (i ? "b" : "a") + sfx;
    auto p = nstest::Process::Start(
        ns[i]->ExecArgv({self, mode, "--ifname", ifname, "--key-file", key_file[i], "--peer-key-file",
                         key_file[1 - i], "--index", std::to_string(i), "--listen-port", std::to_string(port),
                         "--endpoint", std::string(veth[1 - i]) + ":" + std::to_string(port)}));
    if (!p.ok()) return p.error();
    w.procs.push_back(std::move(*p));
    const std::string addr = subnet + "." + std::to_string(i + 1) + "/24";
    if (Error e = halvern::bench::AddressTunnel(*ns[i], ifname, addr)) return e;
  }
  return Error();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--engine") return RunEngine(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--device") return RunDevice(argc, argv);
  using halvern::bench::TunnelSpec;
  auto pair = [](std::string mode, int port, std::string tag) {
    return [=](const std::string& self, halvern::bench::VethWorld& w, const std::string& sfx,
               const std::string& subnet) { return StartPair(self, w, sfx, mode, port, subnet, tag); };
  };
  return halvern::bench::RunTunnelComparison("mesh_throughput", argc, argv, "meshb", "mt", "10.241.0",
                                             {TunnelSpec{"engines", "100.64.0", pair("--engine", 41641, "e")},
                                              TunnelSpec{"bare devices", "100.65.0", pair("--device", 41642, "d")}},
                                             kMTU);
}
