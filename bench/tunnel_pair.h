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
#include "iperf.h"
#include "platform/nstest/nstest.h"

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
};

// Interleaved forward and reverse iperf3 rounds over every tunnel; prints the
// medians and returns each tunnel's mean of the two.
inline Result<std::vector<double>> CompareThroughput(const std::vector<Tunnel>& tunnels, int seconds,
                                                     int name_width) {
  constexpr int kRounds = 3;
  std::vector<std::vector<double>> fwd(tunnels.size()), rev(tunnels.size());
  for (int round = 0; round < kRounds; round++) {
    for (size_t i = 0; i < tunnels.size(); i++) {
      for (bool reverse : {false, true}) {
        auto bps = Iperf(*tunnels[i].client, tunnels[i].server_addr, reverse, seconds);
        if (!bps.ok()) {
          return Errorf("%s %s round %d: %s", tunnels[i].name, reverse ? "reverse" : "forward", round + 1,
                        bps.error().Message());
        }
        (reverse ? rev : fwd)[i].push_back(*bps);
      }
    }
  }
  std::vector<double> figure(tunnels.size());
  for (size_t i = 0; i < tunnels.size(); i++) {
    const double f = Median(fwd[i]), r = Median(rev[i]);
    figure[i] = (f + r) / 2;
    std::cout << Sprintf("%-*s forward %7.3f Gbit/s  reverse %7.3f Gbit/s  (medians of %d rounds)", name_width,
                         tunnels[i].name, f / 1e9, r / 1e9, kRounds)
              << std::endl;
  }
  return figure;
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
// `--seconds N` iperf3 rounds; the last line is ratio=<first / second>, or
// ratio=nan with exit status 1 after any failure.
inline int RunTunnelComparison(std::string_view bench, int argc, char** argv, const std::string& prefix,
                               const std::string& veth, const std::string& veth_net,
                               const std::array<TunnelSpec, 2>& specs) {
  auto fail = [&](const std::string& what) {
    std::cout << bench << ": " << what << "\nratio=nan" << std::endl;
    return 1;
  };
  int seconds = 5;
  for (int i = 1; i + 1 < argc; i++) {
    if (std::string(argv[i]) == "--seconds") seconds = std::stoi(argv[i + 1]);
  }
  std::string why = nstest::Unavailable({"iperf3"});
  if (!why.empty()) return fail("cannot run: " + why);
  auto self = SelfPath();
  if (!self.ok()) return fail(self.error().Message());

  VethWorld w;
  const std::string sfx = nstest::UniqueSuffix();
  if (Error e = SetUpVethWorld(w, prefix, veth, sfx, veth_net)) return fail(e.Message());
  std::vector<Tunnel> tunnels;
  for (const TunnelSpec& spec : specs) {
    if (Error e = spec.start(*self, w, sfx, spec.subnet)) return fail(spec.name + ": " + e.Message());
    auto server = nstest::Process::Start(w.b->ExecArgv({"iperf3", "-s", "-B", spec.subnet + ".2"}));
    if (!server.ok()) return fail(spec.name + ": " + server.error().Message());
    w.procs.push_back(std::move(*server));
    tunnels.push_back({spec.name, &*w.a, spec.subnet + ".2"});
  }
  for (const Tunnel& t : tunnels) {
    if (Error e = WarmUp(*t.client, t.server_addr)) return fail(t.name + ": " + e.Message());
  }
  auto figure = CompareThroughput(tunnels, seconds, 13);
  if (!figure.ok()) return fail(figure.error().Message());
  std::cout << Sprintf("ratio=%.2f", (*figure)[0] / (*figure)[1]) << std::endl;
  return 0;
}

}  // namespace halvern::bench
