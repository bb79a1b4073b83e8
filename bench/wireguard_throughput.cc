// WireGuard throughput: iperf3 (one TCP stream, each direction) through three
// pairs of WireGuard devices joined by a veth pair between two network
// namespaces: ours with ours, ours with wireguard-go, and wireguard-go with
// wireguard-go; and, as the ceiling, through a plain copier between two TUN
// devices with offloads (tun_copier.h) in two namespaces of the same kind.
// All pairs are set up first; then three rounds run each pair in turn, so a
// slow spell of the machine touches every pair alike, and each direction's
// figure is the median of its rounds. Each side's TUN offloads (TCP
// segmentation, checksum) are printed as the kernel reports them. Before the
// throughput rounds, each WireGuard pair's idle round trip (small UDP
// datagrams, median) is measured through the tunnel and over the bare veth.
// Each pair's cost is the CPU time of its device processes (or the copier)
// over all its rounds per GB received (cpu_per_gb_ms=, with the kernel's
// part of it beside); the cipher's own cost for the same packets, sealed and
// opened in one thread, follows, and cpu_ratio=<our pair's cost / the
// cipher's>.
// Any failed set-up, round trip or iperf3 run fails the whole run (exit
// status 1, ratio=nan). Before the last line come
// ceiling_ratio=<our pair / copier> and added_rtt_ms=<our tunnel's round
// trip minus the veth's>; the last line is ratio=<our pair / wireguard-go
// pair>, each pair's figure being the mean of its two directions' medians.
//
//   wireguard_throughput [--seconds N] [--small-packets] [--streams N]
//                        [--pair ours-ours|ours-wireguard-go|wireguard-go-wireguard-go|copier]
//
// With --pair only that pair runs (and no ratio is printed). With
// --small-packets, iperf3 sends 256-byte UDP datagrams as fast as it can
// through ours-ours and wireguard-go-wireguard-go instead (no round trips),
// in four streams at once (one iperf3 client and server each): each pair
// prints packets_per_second= (received, mean of the directions' medians),
// and the last line is ratio=<ours / wireguard-go>. --streams sets the
// number of streams (by default four with --small-packets, else one).
//
// Needs root, /dev/net/tun, wireguard-go, wg and iperf3. The program runs
// itself inside a namespace (--device ...) to host our device, and again
// (--copier ...) to host the copier.
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tun_copier.h"
#include "tunnel_pair.h"
#include "our_device.h"
#include "udp_rtt.h"
#include "base/sprintf.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/linux_tun.h"
#include "platform/nstest/nstest.h"
#include "platform/wireguard/wgtest/key_text.h"
#include "platform/wireguard/udp_bind.h"
#include "util/cli/cli.h"

namespace wg = halvern::wireguard;
namespace nstest = halvern::nstest;
using halvern::Error;
using halvern::Errorf;
using halvern::Result;
using halvern::Sprintf;

namespace {

constexpr int kMTU = 1420;
constexpr int kEchoPort = 7;
constexpr int kRttSamples = 300;
// UDP payload of the small-packet run: interactive traffic, DNS, games, voice.
constexpr int kSmallPacket = 256;
// Its streams: one iperf3 sender fills its core at about 300k datagrams a
// second through any TUN device, which a tunnel can outpace, and a tunnel
// carries many flows at once.
constexpr int kSmallPacketStreams = 4;

// --copier: copies between two new TUN devices, one in each namespace,
// until SIGTERM.
int RunCopier(int argc, char** argv) {
  std::string ns_a, if_a, ns_b, if_b;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string f = argv[i], v = argv[i + 1];
    if (f == "--ns-a") ns_a = v;
    else if (f == "--if-a") if_a = v;
    else if (f == "--ns-b") ns_b = v;
    else if (f == "--if-b") if_b = v;
  }
  sigset_t set = halvern::bench::BlockStopSignals();
  if (Error err = halvern::bench::RunTunCopier(ns_a, if_a, ns_b, if_b, kMTU)) {
    std::cerr << err.Message() << "\n";
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

// "tso=on csum=on": the interface's offloads as the kernel reports them;
// called inside the interface's namespace.
Result<std::string> OffloadsOf(const std::string& ifname) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("socket: %s", strerror(errno));
  auto get = [&](uint32_t cmd, const char* name) -> Result<std::string> {
    ethtool_value v{};
    v.cmd = cmd;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    ifr.ifr_data = reinterpret_cast<char*>(&v);
    if (ioctl(fd, SIOCETHTOOL, &ifr) < 0) return Errorf("%s of %s: %s", name, ifname, strerror(errno));
    return Sprintf("%s=%s", name, v.data ? "on" : "off");
  };
  auto tso = get(ETHTOOL_GTSO, "tso");
  auto csum = get(ETHTOOL_GTXCSUM, "csum");
  close(fd);
  if (!tso.ok()) return tso.error();
  if (!csum.ok()) return csum.error();
  return *tso + " " + *csum;
}

// OffloadsOf inside the namespace `ns`.
Result<std::string> TunOffloads(const nstest::Namespace& ns, const std::string& ifname) {
  std::string out;
  Error e = nstest::InNamespace(ns.name(), [&]() -> Error {
    auto r = OffloadsOf(ifname);
    if (!r.ok()) return r.error();
    out = *r;
    return Error();
  });
  if (e) return e;
  return out;
}

struct Side {
  bool ours;
  std::string ns, ifname, key_file, tunnel_addr;
  wg::Key priv;
};

const char* const kTunnelAddr[2] = {"10.212.0.1", "10.212.0.2"};
const char* const kVethAddr[2] = {"10.211.0.1", "10.211.0.2"};

// Two namespaces, a tunnel between them and an iperf3 server behind the
// second; all removed when this goes away.
struct Pair {
  std::string name;
  std::optional<nstest::Namespace> a, b;
  std::vector<nstest::Process> procs;  // after the namespaces: stopped before they go
  std::vector<pid_t> carriers;         // the devices (or the copier): their CPU time is the pair's cost
  std::string offloads;               // of each side's TUN device
};

Result<std::unique_ptr<Pair>> NewPair(const std::string& name, const std::string& sfx) {
  auto pair = std::make_unique<Pair>();
  pair->name = name;
  auto na = nstest::Namespace::Create("wgb-a-" + sfx);
  if (!na.ok()) return na.error();
  pair->a.emplace(std::move(*na));
  auto nb = nstest::Namespace::Create("wgb-b-" + sfx);
  if (!nb.ok()) return nb.error();
  pair->b.emplace(std::move(*nb));
  return pair;
}

// Starts an iperf3 server for each of the streams behind the tunnel and
// waits for traffic through it.
Error ServeIperf(Pair& pair, int streams) {
  for (int k = 0; k < streams; k++) {
    auto server = nstest::Process::Start(pair.b->ExecArgv(
        {"iperf3", "-s", "-B", kTunnelAddr[1], "-p", std::to_string(halvern::bench::kIperfPort + k)}));
    if (!server.ok()) return server.error();
    pair.procs.push_back(std::move(*server));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Not ping: this kernel's own echo replies fail for minutes after heavy
  // TUN traffic.
  return halvern::bench::WarmUp(*pair.a, kTunnelAddr[1]);
}

Result<nstest::Process> StartDevice(const std::string& self, const nstest::Namespace& ns, const Side& s,
                                   const Side& other, const std::string& endpoint, const std::string& allowed) {
  if (!s.ours) {
    nstest::RunOptions opts;
    opts.env = {"WG_PROCESS_FOREGROUND=1"};
    return nstest::Process::Start(ns.ExecArgv({"wireguard-go", s.ifname}), opts);
  }
  return nstest::Process::Start(ns.ExecArgv({self, "--device", "--ifname", s.ifname, "--private-key-file", s.key_file,
                                            "--listen-port", "51820", "--peer",
                                            wg::KeyHex(wg::PublicKeyOf(other.priv)), "--endpoint", endpoint,
                                            "--allowed-ip", allowed}));
}

Result<std::unique_ptr<Pair>> SetUpPair(const std::string& self, const std::string& name, bool a_ours, bool b_ours,
                                        int index, int streams) {
  std::string sfx = nstest::UniqueSuffix() + std::to_string(index);
  auto made = NewPair(name, sfx);
  if (!made.ok()) return made.error();
  std::unique_ptr<Pair> pair = std::move(*made);
  const nstest::Namespace& ns_a = *pair->a;
  const nstest::Namespace& ns_b = *pair->b;
  std::string va = "wbva" + sfx, vb = "wbvb" + sfx;
  for (Error e : {nstest::Run({"ip", "link", "add", va, "netns", ns_a.name(), "type", "veth", "peer", "name", vb,
                              "netns", ns_b.name()}),
                  ns_a.Exec({"ip", "addr", "add", std::string(kVethAddr[0]) + "/24", "dev", va}),
                  ns_a.Exec({"ip", "link", "set", va, "up"}),
                  ns_b.Exec({"ip", "addr", "add", std::string(kVethAddr[1]) + "/24", "dev", vb}),
                  ns_b.Exec({"ip", "link", "set", vb, "up"})}) {
    if (e) return e;
  }
  Side sides[2] = {{a_ours, ns_a.name(), "wba" + sfx, "/tmp/wgb-ka-" + sfx, kTunnelAddr[0], wg::NewPrivateKey()},
                   {b_ours, ns_b.name(), "wbb" + sfx, "/tmp/wgb-kb-" + sfx, kTunnelAddr[1], wg::NewPrivateKey()}};
  // The devices have read their keys once they are up; on failure the pair
  // goes away with them.
  struct RemoveKeys {
    const Side* sides;
    ~RemoveKeys() {
      for (int i = 0; i < 2; i++) unlink(sides[i].key_file.c_str());
    }
  } remove_keys{sides};
  std::string offloads[2];
  for (int i = 0; i < 2; i++) {
    Side& s = sides[i];
    Side& o = sides[1 - i];
    std::string endpoint = std::string(kVethAddr[1 - i]) + ":51820";
    std::string allowed = o.tunnel_addr + "/32";
    {
      std::ofstream f(s.key_file);
      f << (s.ours ? wg::KeyHex(s.priv) : wg::KeyBase64(s.priv)) << "\n";
    }
    chmod(s.key_file.c_str(), 0600);
    const nstest::Namespace& ns = i == 0 ? ns_a : ns_b;
    auto p = StartDevice(self, ns, s, o, endpoint, allowed);
    if (!p.ok()) return p.error();
    pair->carriers.push_back(p->pid());
    pair->procs.push_back(std::move(*p));
    if (!s.ours) {
      bool up = false;
      for (int t = 0; t < 200 && !up; t++) {
        up = !ns.Exec({"ip", "link", "show", s.ifname});
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      if (!up) return Errorf("device %s did not appear", s.ifname);
      if (Error e = ns.Exec({"wg", "set", s.ifname, "private-key", s.key_file, "listen-port", "51820", "peer",
                             wg::KeyBase64(wg::PublicKeyOf(o.priv)), "allowed-ips", allowed, "endpoint", endpoint})) {
        return e;
      }
    }
    if (Error e = halvern::bench::AddressTunnel(ns, s.ifname, s.tunnel_addr + "/24")) return e;
    auto off = TunOffloads(ns, s.ifname);
    if (!off.ok()) return off.error();
    offloads[i] = *off;
  }
  pair->offloads = Sprintf("a (%s): %s; b (%s): %s", a_ours ? "ours" : "wireguard-go", offloads[0],
                           b_ours ? "ours" : "wireguard-go", offloads[1]);
  if (Error e = ServeIperf(*pair, streams)) return e;
  return pair;
}

// The ceiling: the copier's TUN devices in place of a tunnel, at the same
// addresses.
Result<std::unique_ptr<Pair>> SetUpCopierPair(const std::string& self, int index, int streams) {
  std::string sfx = nstest::UniqueSuffix() + std::to_string(index);
  auto made = NewPair("copier", sfx);
  if (!made.ok()) return made.error();
  std::unique_ptr<Pair> pair = std::move(*made);
  const nstest::Namespace* ns[2] = {&*pair->a, &*pair->b};
  const std::string ifname[2] = {"wba" + sfx, "wbb" + sfx};
  auto copier = nstest::Process::Start(
      {self, "--copier", "--ns-a", ns[0]->name(), "--if-a", ifname[0], "--ns-b", ns[1]->name(), "--if-b", ifname[1]});
  if (!copier.ok()) return copier.error();
  pair->carriers.push_back(copier->pid());
  pair->procs.push_back(std::move(*copier));
  std::string offloads[2];
  for (int i = 0; i < 2; i++) {
    if (Error e = halvern::bench::AddressTunnel(*ns[i], ifname[i], std::string(kTunnelAddr[i]) + "/24")) return e;
    auto off = TunOffloads(*ns[i], ifname[i]);
    if (!off.ok()) return off.error();
    offloads[i] = *off;
  }
  pair->offloads = Sprintf("a: %s; b: %s", offloads[0], offloads[1]);
  if (Error e = ServeIperf(*pair, streams)) return e;
  return pair;
}

// Median idle round trips through the pair's tunnel and over its bare veth,
// in milliseconds.
Result<std::vector<double>> IdleRoundTrips(const Pair& pair) {
  auto echo = halvern::bench::UdpEcho::Start(pair.b->name(), kEchoPort);
  if (!echo.ok()) return echo.error();
  return halvern::bench::MedianRttsMs(pair.a->name(), {kTunnelAddr[1], kVethAddr[1]}, kEchoPort, kRttSamples);
}

int Fail(const std::string& what, bool print_ratio) {
  std::cout << "wireguard_throughput: " << what << "\n";
  if (print_ratio) std::cout << "ratio=nan" << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--device") return halvern::bench::RunOurDevice(argc, argv, kMTU);
  if (argc > 1 && std::string(argv[1]) == "--copier") return RunCopier(argc, argv);
  int seconds = 5;
  std::string only;
  bool small = false;
  int streams = 0;
  halvern::cli::Parser p("wireguard_throughput", "iperf3 through pairs of our WireGuard devices and wireguard-go's.");
  p.Int("--seconds", "N", "each iperf3 round's length", &seconds, 1);
  p.Flag("--small-packets", "small UDP datagrams instead of one TCP stream", &small);
  p.Int("--streams", "N", "iperf3 streams at once; 0: one, or 4 with --small-packets", &streams, 0);
  p.String("--pair", "NAME", "only this pair: ours-ours, ours-wireguard-go, wireguard-go-wireguard-go or copier",
           &only);
  if (std::optional<int> exit = p.Parse(argc, argv)) return *exit;
  const bool ratio = only.empty();
  if (streams == 0) streams = small ? kSmallPacketStreams : 1;
  std::string why = nstest::Unavailable({"wireguard-go", "wg", "iperf3"});
  if (!why.empty()) return Fail("cannot run: " + why, ratio);
  auto self = halvern::bench::SelfPath();
  if (!self.ok()) return Fail(self.error().Message(), ratio);

  struct Kind {
    const char* name;
    bool a, b;
    bool copier;
    bool small;  // also runs with small packets
  } kinds[] = {{"ours-ours", true, true, false, true},
               {"ours-wireguard-go", true, false, false, false},
               {"wireguard-go-wireguard-go", false, false, false, true},
               {"copier", false, false, true, false}};
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < 4; i++) {
    const Kind& k = kinds[i];
    if (only.empty() ? small && !k.small : only != k.name) continue;
    auto p = k.copier ? SetUpCopierPair(*self, i, streams) : SetUpPair(*self, k.name, k.a, k.b, i, streams);
    if (!p.ok()) return Fail(Sprintf("%s: %s", k.name, p.error().Message()), ratio);
    std::cout << Sprintf("%-27s offloads %s", k.name, (*p)->offloads) << std::endl;
    pairs.push_back(std::move(*p));
  }
  if (pairs.empty()) return Fail("no pair named " + only, ratio);

  // Round trips first, while every tunnel is idle.
  double added_rtt = 0;
  for (const auto& p : pairs) {
    if (p->name == "copier" || small) continue;
    auto rtt = IdleRoundTrips(*p);
    if (!rtt.ok()) return Fail(Sprintf("%s round trip: %s", p->name, rtt.error().Message()), ratio);
    std::cout << Sprintf("%-27s round trip %.3f ms, veth %.3f ms  (medians of %d, idle)", p->name, (*rtt)[0],
                         (*rtt)[1], kRttSamples)
              << std::endl;
    if (p->name == "ours-ours") added_rtt = (*rtt)[0] - (*rtt)[1];
  }

  std::vector<halvern::bench::Tunnel> tunnels;
  for (const auto& p : pairs) tunnels.push_back({p->name, &*p->a, kTunnelAddr[1], p->carriers});
  auto figure = halvern::bench::CompareThroughput(tunnels, seconds, 27, small ? kSmallPacket : 0, streams);
  if (!figure.ok()) return Fail(figure.error().Message(), ratio);
  std::vector<double> pps;
  for (size_t i = 0; i < pairs.size() && small; i++) {
    pps.push_back((*figure)[i].bps / 8 / kSmallPacket);
    std::cout << Sprintf("%-27s packets_per_second=%.0f  (%d-byte UDP, %d streams, mean of the directions)",
                         pairs[i]->name, pps.back(), kSmallPacket, streams)
              << std::endl;
  }
  if (pairs[0]->name == "ours-ours") {
    auto packets = small ? halvern::bench::UdpStreamPackets(kSmallPacket) : halvern::bench::TcpStreamPackets(kMTU);
    halvern::bench::PrintCpuRatio((*figure)[0], packets, 27);
  }
  if (!ratio) return 0;
  if (small) {
    std::cout << Sprintf("ratio=%.2f", pps[0] / pps[1]) << std::endl;
    return 0;
  }
  std::cout << Sprintf("mixed/wireguard-go=%.2f", (*figure)[1].bps / (*figure)[2].bps) << "\n";
  std::cout << Sprintf("ceiling_ratio=%.2f", (*figure)[0].bps / (*figure)[3].bps) << "\n";
  std::cout << Sprintf("added_rtt_ms=%.3f", added_rtt) << "\n";
  std::cout << Sprintf("ratio=%.2f", (*figure)[0].bps / (*figure)[2].bps) << std::endl;
  return 0;
}
