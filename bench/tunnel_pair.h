// Two network namespaces joined by a veth pair, and the iperf3 comparison of
// tunnels run across them.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/sprintf.h"
#include "cpu_cost.h"
#include "iperf.h"
#include "platform/nstest/nstest.h"
#include "util/cli/cli.h"

namespace halvern::bench {

// SIGTERM and SIGINT, blocked in every thread started after this, so that a
// side program can wait for them with sigwait.
inline sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// This program's own path, to start it again inside a namespace.
inline Result<std::string> SelfPath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return Errorf("cannot find this program");
  return std::string(self, static_cast<size_t>(n));
}

struct VethWorld {
  std::optional<nstest::Namespace> a, b;
  std::vector<nstest::Process> procs;  // after the namespaces: stopped before they go
};

// Namespaces <prefix>-a/-b joined by the veth pair <veth>va/vb holding <net>.1
// and <net>.2, both ends with carrier: engines read the network state once
// at start.
inline Error SetUpVethWorld(VethWorld& w, const std::string& prefix, const std::string& veth, const std::string& sfx,
                            const std::string& net) {
  auto na = nstest::Namespace::Create(prefix + "-a-" + sfx);
  if (!na.ok()) return na.error();
  w.a.emplace(std::move(*na));
  auto nb = nstest::Namespace::Create(prefix + "-b-" + sfx);
  if (!nb.ok()) return nb.error();
  w.b.emplace(std::move(*nb));
  const std::string va = veth + "va" + sfx, vb = veth + "vb" + sfx;
  for (Error e : {nstest::Run({"ip", "link", "add", va, "netns", w.a->name(), "type", "veth", "peer", "name", vb,
                               "netns", w.b->name()}),
                  w.a->Exec({"ip", "addr", "add", net + ".1/24", "dev", va}), w.a->Exec({"ip", "link", "set", va, "up"}),
                  w.b->Exec({"ip", "addr", "add", net + ".2/24", "dev", vb}), w.b->Exec({"ip", "link", "set", vb, "up"}),
                  nstest::WaitLinkUp(*w.a, va), nstest::WaitLinkUp(*w.b, vb)}) {
    if (e) return e;
  }
  return Error();
}

// Waits for a tunnel process to create `ifname`, then gives it `prefix` and
// brings it up.
inline Error AddressTunnel(const nstest::Namespace& ns, const std::string& ifname, const std::string& prefix) {
  bool up = false;
  for (int t = 0; t < 200 && !up; t++) {
    up = !ns.Exec({"ip", "link", "show", ifname});
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!up) return Errorf("%s did not appear", ifname);
  if (Error e = ns.Exec({"ip", "addr", "add", prefix, "dev", ifname})) return e;
  return ns.Exec({"ip", "link", "set", ifname, "up"});
}

struct Tunnel {
  std::string name;
  const nstest::Namespace* client;
  std::string server_addr;
  std::vector<pid_t> pids;  // the processes carrying it: their CPU time is its cost
};

struct TunnelFigure {
  double bps = 0;               // the mean of its two directions' medians
  double cpu_per_gb_ms = 0;     // its processes' CPU time over all rounds, per GB received
  double kernel_per_gb_ms = 0;  // the part of it spent in the kernel
};

// Interleaved forward and reverse iperf3 rounds over every tunnel (one TCP
// stream, or UDP datagrams of udp_length bytes in `streams` streams); prints
// the medians and each tunnel's CPU cost, and returns both.
inline Result<std::vector<TunnelFigure>> CompareThroughput(const std::vector<Tunnel>& tunnels, int seconds,
                                                           int name_width, int udp_length = 0, int streams = 1) {
  constexpr int kRounds = 3;
  std::vector<std::vector<double>> fwd(tunnels.size()), rev(tunnels.size());
  std::vector<CpuSeconds> cpu(tunnels.size());
  std::vector<double> bytes(tunnels.size());
  for (int round = 0; round < kRounds; round++) {
    for (size_t i = 0; i < tunnels.size(); i++) {
      for (bool reverse : {false, true}) {
        auto before = ProcessesCpuSeconds(tunnels[i].pids);
        auto run = Iperf(*tunnels[i].client, tunnels[i].server_addr, reverse, seconds, udp_length, streams);
        auto after = ProcessesCpuSeconds(tunnels[i].pids);
        for (const Error& e : {before.ok() ? Error() : before.error(), run.ok() ? Error() : run.error(),
                               after.ok() ? Error() : after.error()}) {
          if (e) {
            return Errorf("%s %s round %d: %s", tunnels[i].name, reverse ? "reverse" : "forward", round + 1,
                          e.Message());
          }
        }
        (reverse ? rev : fwd)[i].push_back(run->bps);
        cpu[i] += *after - *before;
        bytes[i] += run->bytes;
      }
    }
  }
  std::vector<TunnelFigure> figure(tunnels.size());
  for (size_t i = 0; i < tunnels.size(); i++) {
    const double f = Median(fwd[i]), r = Median(rev[i]);
    const double gb = bytes[i] / 1e9;
    figure[i] = {(f + r) / 2, cpu[i].Total() * 1e3 / gb, cpu[i].system * 1e3 / gb};
    std::cout << Sprintf("%-*s forward %7.3f Gbit/s  reverse %7.3f Gbit/s  (medians of %d rounds)", name_width,
                         tunnels[i].name, f / 1e9, r / 1e9, kRounds)
              << std::endl;
  }
  for (size_t i = 0; i < tunnels.size(); i++) {
    std::cout << Sprintf("%-*s cpu_per_gb_ms=%.0f  (in the kernel %.0f)", name_width, tunnels[i].name,
                         figure[i].cpu_per_gb_ms, figure[i].kernel_per_gb_ms)
              << std::endl;
  }
  return figure;
}

// The IP packets a stream through a tunnel of this MTU is made of: their
// padded size as sealed, and the application bytes each carries (IPv4 and
// TCP headers with timestamps, or IPv4 and UDP headers, taken off).
struct StreamPackets {
  size_t sealed, payload;
};
inline StreamPackets TcpStreamPackets(int mtu) { return {size_t(mtu), size_t(mtu) - 20 - 32}; }
inline StreamPackets UdpStreamPackets(int udp_length) {
  return {(size_t(udp_length) + 28 + 15) / 16 * 16, size_t(udp_length)};
}

// Measures and prints the cipher's own CPU cost for `packets`, then
// cpu_ratio=<tunnel's cost / the cipher's>.
inline void PrintCpuRatio(const TunnelFigure& tunnel, StreamPackets packets, int name_width) {
  const double cipher = CipherCpuPerGbMs(packets.sealed, packets.payload);
  std::cout << Sprintf("%-*s cpu_per_gb_ms=%.0f  (seal and open, one thread)", name_width, "cipher", cipher) << "\n";
  std::cout << Sprintf("cpu_ratio=%.2f", tunnel.cpu_per_gb_ms / cipher) << std::endl;
}

// One tunnel of a two-tunnel comparison: `start` brings up both sides in the
// world's namespaces, holding <subnet>.1 and <subnet>.2; iperf3's server then
// listens on side b at <subnet>.2.
struct TunnelSpec {
  std::string name;
  std::string subnet;
  std::function<Error(const std::string& self, VethWorld& w, const std::string& sfx, const std::string& subnet)>
      start;
};

// The whole run of a bench that compares two tunnels over one veth pair
// (<veth_net>.1 and .2): both tunnels set up, warmed and measured with
// `--seconds N` iperf3 rounds, each tunnel's CPU cost taken from the
// processes `start` added to the world, the first's set against the cipher's
// for the packets of its `mtu`; the last line is ratio=<first / second>, or
// ratio=nan with exit status 1 after any failure.
inline int RunTunnelComparison(std::string_view bench, int argc, char** argv, const std::string& prefix,
                               const std::string& veth, const std::string& veth_net,
                               const std::array<TunnelSpec, 2>& specs, int mtu) {
  auto fail = [&](const std::string& what) {
    std::cout << bench << ": " << what << "\nratio=nan" << std::endl;
    return 1;
  };
  int seconds = 5;
  cli::Parser p(std::string(bench), "Compares " + specs[0].name + " with " + specs[1].name + " over one veth pair.");
  p.Int("--seconds", "N", "each iperf3 round's length", &seconds, 1);
  if (std::optional<int> exit = p.Parse(argc, argv)) return *exit;
  std::string why = nstest::Unavailable({"iperf3"});
  if (!why.empty()) return fail("cannot run: " + why);
  auto self = SelfPath();
  if (!self.ok()) return fail(self.error().Message());

  VethWorld w;
  const std::string sfx = nstest::UniqueSuffix();
  if (Error e = SetUpVethWorld(w, prefix, veth, sfx, veth_net)) return fail(e.Message());
  std::vector<Tunnel> tunnels;
  for (const TunnelSpec& spec : specs) {
    const size_t first_proc = w.procs.size();
    if (Error e = spec.start(*self, w, sfx, spec.subnet)) return fail(spec.name + ": " + e.Message());
    std::vector<pid_t> pids;
    for (size_t i = first_proc; i < w.procs.size(); i++) pids.push_back(w.procs[i].pid());
    auto server = nstest::Process::Start(w.b->ExecArgv({"iperf3", "-s", "-B", spec.subnet + ".2"}));
    if (!server.ok()) return fail(spec.name + ": " + server.error().Message());
    w.procs.push_back(std::move(*server));
    tunnels.push_back({spec.name, &*w.a, spec.subnet + ".2", pids});
  }
  for (const Tunnel& t : tunnels) {
    if (Error e = WarmUp(*t.client, t.server_addr)) return fail(t.name + ": " + e.Message());
  }
  auto figure = CompareThroughput(tunnels, seconds, 13);
  if (!figure.ok()) return fail(figure.error().Message());
  PrintCpuRatio((*figure)[0], TcpStreamPackets(mtu), 13);
  std::cout << Sprintf("ratio=%.2f", (*figure)[0].bps / (*figure)[1].bps) << std::endl;
  return 0;
}

}  // namespace halvern::bench
