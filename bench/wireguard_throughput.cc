// WireGuard throughput: iperf3 (one TCP stream, each direction) through three
// pairs of WireGuard devices joined by a veth pair between two network
// namespaces: ours with ours, ours with wireguard-go, and wireguard-go with
// wireguard-go. The last line is ratio=<our pair / wireguard-go pair>.
//
//   wireguard_throughput [--seconds N] [--pair ours-ours|ours-wireguard-go|wireguard-go-wireguard-go]
//
// With --pair only that pair runs (and no ratio is printed).
//
// Needs root, /dev/net/tun, wireguard-go, wg and iperf3. The program runs
// itself inside a namespace (--device ...) to host our device.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/linux_tun.h"
#include "platform/netns/netns.h"
#include "platform/wireguard/wgtest/key_text.h"
#include "platform/wireguard/udp_bind.h"

namespace wg = halvern::wireguard;
using halvern::Error;
using halvern::Sprintf;

namespace {

// --device: hosts our device in the current namespace until SIGTERM.
int RunDevice(int argc, char** argv) {
  std::string ifname, key_file, peer, endpoint, allowed;
  int port = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string f = argv[i], v = argv[i + 1];
    if (f == "--ifname") ifname = v;
    else if (f == "--private-key-file") key_file = v;
    else if (f == "--listen-port") port = std::stoi(v);
    else if (f == "--peer") peer = v;
    else if (f == "--endpoint") endpoint = v;
    else if (f == "--allowed-ip") allowed = v;
  }
  std::string key_hex;
  std::ifstream(key_file) >> key_hex;
  wg::Key priv_key{}, peer_key_value{};
  if (!wg::KeyFromHex(key_hex, &priv_key) || !wg::KeyFromHex(peer, &peer_key_value)) {
    std::cerr << "bad key\n";
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto tun = wg::LinuxTun::Create(ifname, 1420);
  if (!tun.ok()) {
    std::cerr << tun.error().Message() << "\n";
    return 1;
  }
  auto bind = std::make_shared<wg::UdpBind>();
  auto dev = wg::Device::New(*tun, bind, wg::DeviceLogger{});
  if (Error err = dev->SetPrivateKey(priv_key)) return 1;
  dev->SetListenPort(uint16_t(port));
  auto p = dev->NewPeer(peer_key_value);
  if (!p.ok()) return 1;
  (*p)->SetAllowedIPs({halvern::netip::MustParsePrefix(allowed)});
  if (!endpoint.empty()) {
    auto ep = bind->ParseEndpoint(endpoint);
    if (!ep.ok()) return 1;
    (*p)->SetEndpoint(*ep);
  }
  if (Error err = dev->Up()) {
    std::cerr << err.Message() << "\n";
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  dev->Close();
  return 0;
}

double ParseBitsPerSecond(const std::string& json) {
  size_t at = json.find("\"sum_received\"");
  if (at == std::string::npos) return 0;
  at = json.find("\"bits_per_second\"", at);
  if (at == std::string::npos) return 0;
  at = json.find(':', at);
  return std::strtod(json.c_str() + at + 1, nullptr);
}

struct Side {
  bool ours;
  std::string ns, ifname, key_file, tunnel_addr;
  wg::Key priv;
};

struct PairResult {
  double forward = 0, reverse = 0;
  std::string error;
};

PairResult RunPair(const std::string& self, bool a_ours, bool b_ours, int seconds, int index) {
  namespace netns = halvern::netns;
  PairResult res;
  std::string sfx = netns::UniqueSuffix() + std::to_string(index);
  auto na = netns::Namespace::Create("wgb-a-" + sfx);
  auto nb = netns::Namespace::Create("wgb-b-" + sfx);
  if (!na.ok() || !nb.ok()) {
    res.error = "cannot create namespaces";
    return res;
  }
  std::string va = "wbva" + sfx, vb = "wbvb" + sfx;
  std::vector<Error> errs;
  errs.push_back(netns::Run({"ip", "link", "add", va, "netns", na->name(), "type", "veth", "peer", "name", vb,
                             "netns", nb->name()}));
  errs.push_back(na->Exec({"ip", "addr", "add", "10.211.0.1/24", "dev", va}));
  errs.push_back(na->Exec({"ip", "link", "set", va, "up"}));
  errs.push_back(nb->Exec({"ip", "addr", "add", "10.211.0.2/24", "dev", vb}));
  errs.push_back(nb->Exec({"ip", "link", "set", vb, "up"}));
  for (auto& e : errs) {
    if (e) {
      res.error = e.Message();
      return res;
    }
  }
  Side sides[2] = {{a_ours, na->name(), "wba" + sfx, "/tmp/wgb-ka-" + sfx, "10.212.0.1", wg::NewPrivateKey()},
                   {b_ours, nb->name(), "wbb" + sfx, "/tmp/wgb-kb-" + sfx, "10.212.0.2", wg::NewPrivateKey()}};
  const char* veth_addr[2] = {"10.211.0.1", "10.211.0.2"};
  std::vector<netns::Process> procs;
  for (int i = 0; i < 2; i++) {
    Side& s = sides[i];
    Side& o = sides[1 - i];
    std::string endpoint = std::string(veth_addr[1 - i]) + ":51820";
    std::string allowed = o.tunnel_addr + "/32";
    {
      std::ofstream f(s.key_file);
      f << (s.ours ? wg::KeyHex(s.priv) : wg::KeyBase64(s.priv)) << "\n";
    }
    chmod(s.key_file.c_str(), 0600);
    const netns::Namespace& ns = i == 0 ? *na : *nb;
    if (s.ours) {
      auto p = netns::Process::Start(ns.ExecArgv({self, "--device", "--ifname", s.ifname, "--private-key-file",
                                                  s.key_file, "--listen-port", "51820", "--peer",
                                                  wg::KeyHex(wg::PublicKeyOf(o.priv)), "--endpoint", endpoint,
                                                  "--allowed-ip", allowed}));
      if (!p.ok()) {
        res.error = p.error().Message();
        return res;
      }
      procs.push_back(std::move(*p));
    } else {
      netns::RunOptions opts;
      opts.env = {"WG_PROCESS_FOREGROUND=1"};
      auto p = netns::Process::Start(ns.ExecArgv({"wireguard-go", s.ifname}), opts);
      if (!p.ok()) {
        res.error = p.error().Message();
        return res;
      }
      procs.push_back(std::move(*p));
    }
    bool up = false;
    for (int t = 0; t < 200 && !up; t++) {
      up = !ns.Exec({"ip", "link", "show", s.ifname});
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!up) {
      res.error = "device " + s.ifname + " did not appear";
      return res;
    }
    if (!s.ours) {
      if (Error e = ns.Exec({"wg", "set", s.ifname, "private-key", s.key_file, "listen-port", "51820", "peer",
                             wg::KeyBase64(wg::PublicKeyOf(o.priv)), "allowed-ips", allowed, "endpoint", endpoint})) {
        res.error = e.Message();
        return res;
      }
    }
    ns.Exec({"ip", "addr", "add", s.tunnel_addr + "/24", "dev", s.ifname});
    ns.Exec({"ip", "link", "set", s.ifname, "up"});
  }
  for (auto& s : sides) unlink(s.key_file.c_str());

  bool reachable = false;
  for (int t = 0; t < 10 && !reachable; t++) reachable = !na->Exec({"ping", "-c", "1", "-W", "1", "10.212.0.2"});
  if (!reachable) {
    res.error = "no ping through the tunnel";
    return res;
  }
  auto server = netns::Process::Start(nb->ExecArgv({"iperf3", "-s", "-B", "10.212.0.2"}));
  if (!server.ok()) {
    res.error = server.error().Message();
    return res;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int dir = 0; dir < 2; dir++) {
    std::vector<std::string> args = {"iperf3", "-c", "10.212.0.2", "-t", std::to_string(seconds), "-J"};
    if (dir == 1) args.push_back("-R");
    std::string out;
    netns::RunOptions opts;
    opts.timeout_seconds = seconds + 30;
    Error e = na->Exec(args, &out, opts);
    double bps = e ? 0 : ParseBitsPerSecond(out);
    (dir == 0 ? res.forward : res.reverse) = bps;
    if (e && res.error.empty()) res.error = e.Message().substr(0, 300);
  }
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--device") return RunDevice(argc, argv);
  int seconds = 5;
  std::string only;
  for (int i = 1; i + 1 < argc; i++) {
    if (std::string(argv[i]) == "--seconds") seconds = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--pair") only = argv[i + 1];
  }
  std::string why = halvern::netns::Unavailable({"wireguard-go", "wg", "iperf3", "ping"});
  if (!why.empty()) {
    std::cout << "wireguard_throughput: cannot run: " << why << "\n";
    return 1;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;

  struct Pair {
    const char* name;
    bool a, b;
  } pairs[] = {{"ours-ours", true, true}, {"ours-wireguard-go", true, false}, {"wireguard-go-wireguard-go", false, false}};
  double avg[3] = {};
  for (int i = 0; i < 3; i++) {
    if (!only.empty() && only != pairs[i].name) continue;
    PairResult r = RunPair(self, pairs[i].a, pairs[i].b, seconds, i);
    avg[i] = (r.forward + r.reverse) / 2;
    std::cout << Sprintf("%-27s forward %7.3f Gbit/s  reverse %7.3f Gbit/s", pairs[i].name, r.forward / 1e9,
                         r.reverse / 1e9);
    if (!r.error.empty()) std::cout << "  (" << r.error << ")";
    std::cout << std::endl;
  }
  if (!only.empty()) return 0;
  std::cout << Sprintf("mixed/wireguard-go=%.2f", avg[2] > 0 ? avg[1] / avg[2] : 0.0) << "\n";
  std::cout << Sprintf("ratio=%.2f", avg[2] > 0 ? avg[0] / avg[2] : 0.0) << std::endl;
  return 0;
}
