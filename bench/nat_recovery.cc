// How fast a pair of magicsock-nodes behind masquerading routers (the world
// of wgengine/magicsock/nattest) recovers from losing a path, each figure
// beside what the protocol's timers lead one to expect:
//
//   relay_fallback  UDP between the routers cut -> data arrives over the
//                   relay. Expected <= 6.5 s: a trusted direct path is used
//                   alone until 6.5 s after its last pong.
//   direct_again    the cut healed -> direct and trusted both ways, data
//                   over UDP. Expected <= 5 s: untrusted candidates are
//                   pinged every 5 s while traffic flows.
//   renumbered      router A gets another public address -> direct at the
//                   new one. Expected <= 31 s: a periodic endpoint run
//                   within 26 s, then one ping round (5 s).
//   relay_back      the relay server back after 10 s away, the pair on the
//                   relay alone -> data over the relay again. Expected
//                   <= 7.5 s: the reader's back-off ceiling of 5 s at its
//                   largest random factor.
//
// A paced TCP stream runs through each round and must arrive whole on one
// connection. Each figure is the median of --rounds rounds (default 3), each
// on a fresh pair. These times are set by timers rather than by the
// machine's speed, so the expected figures are the reference: the last line
// is ratio=<sum of the medians / sum of the expected figures>, at most 1
// when every path recovers within its timers. Any failed round fails the
// run (exit status 1, ratio=nan).
//
//   nat_recovery [--rounds N]
//
// Needs root, network namespaces, /dev/net/tun, nft, python3, ss and nc.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "wgengine/magicsock/nattest/nat_world.h"
#include "util/cli/cli.h"
#include "wgengine/magicsock/nattest/paced_stream.h"

namespace nattest = halvern::magicsock::nattest;
using halvern::Errorf;
using halvern::Error;
using halvern::Sprintf;
using nattest::Clock;
using nattest::Side;

namespace {

struct Figure {
  const char* name;
  double expected;
  std::vector<double> seconds;
};

enum FigureIndex { kRelayFallback, kDirectAgain, kRenumbered, kRelayBack };

// A wait that fails the round rather than the machine: generous, since
// only the figure matters here.
constexpr double kGiveUp = 120;

// One round on a fresh pair at `port`; adds a figure to each of `figures`.
Error Round(nattest::World& w, uint16_t port, std::vector<Figure>& figures) {
  nattest::Node a, b;
  struct Stop {
    nattest::Node &a, &b;
    ~Stop() {
      a.Stop(false);
      b.Stop(false);
    }
  } stop{a, b};
  HV_RETURN_IF_ERROR(w.StartRelayedPair(a, b, port));
  nattest::PacedStream stream(w.ns(Side::kA), w.ns(Side::kB), b.tunnel_ip, w.suffix());
  auto metric = [](nattest::Node& n, const char* name) { return nattest::Metric(n.Status(), name); };
  const std::string b_public = Sprintf("%s:%d", nattest::kWanB, port);
  auto direct_via = [&](const char* a_wan) {
    return a.TrustedPath() == b_public && b.TrustedPath() == Sprintf("%s:%d", a_wan, port);
  };
  // Waits for pred from `from`, recording the time under `fig`.
  auto measure = [&](FigureIndex fig, Clock::time_point from, auto pred) -> Error {
    auto took = nattest::TimeUntil(from, kGiveUp, pred);
    if (!took) return Errorf("%s: nothing after %d s", figures[fig].name, int(kGiveUp));
    figures[fig].seconds.push_back(*took);
    std::printf("  %s %.1f s\n", figures[fig].name, *took);
    return Error();
  };

  if (!nattest::TimeUntil(Clock::now(), kGiveUp, [&] { return direct_via(nattest::kWanA); })) {
    return Error::New("no direct path");
  }

  int64_t before = metric(b, "inboundPacketsZUZUTotal");
  HV_RETURN_IF_ERROR(w.Cut(true));
  HV_RETURN_IF_ERROR(measure(kRelayFallback, Clock::now(),
                             [&] { return metric(b, "inboundPacketsZUZUTotal") >= before + 10; }));

  before = metric(b, "inboundPacketsIPv4Total");
  HV_RETURN_IF_ERROR(w.Cut(false));
  HV_RETURN_IF_ERROR(measure(kDirectAgain, Clock::now(), [&] {
    return direct_via(nattest::kWanA) && metric(b, "inboundPacketsIPv4Total") >= before + 10;
  }));

  HV_RETURN_IF_ERROR(w.SetWanAddress(Side::kA, nattest::kOtherWanA));
  const auto renumbered = Clock::now();
  before = metric(b, "inboundPacketsIPv4Total");
  HV_RETURN_IF_ERROR(measure(kRenumbered, renumbered, [&] {
    return direct_via(nattest::kOtherWanA) && metric(b, "inboundPacketsIPv4Total") >= before + 10;
  }));

  // On the relay alone, then without it for a while.
  before = metric(b, "inboundPacketsZUZUTotal");
  HV_RETURN_IF_ERROR(w.Cut(true));
  if (!nattest::TimeUntil(Clock::now(), kGiveUp, [&] { return metric(b, "inboundPacketsZUZUTotal") >= before + 10; })) {
    return Error::New("not relayed after the cut");
  }
  w.StopRelay();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  before = metric(b, "inboundPacketsZUZUTotal");
  HV_RETURN_IF_ERROR(w.StartRelay());
  HV_RETURN_IF_ERROR(measure(kRelayBack, Clock::now(),
                             [&] { return metric(b, "inboundPacketsZUZUTotal") >= before + 10; }));

  return stream.Finish();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Each figure shows as it comes, also into a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int rounds = 3;
  halvern::cli::Parser p("nat_recovery", "How fast a pair of nodes behind NATs recovers from losing a path.");
  p.Int("--rounds", "N", "rounds, each on a fresh pair; each figure is their median", &rounds, 1);
  if (std::optional<int> exit = p.Parse(argc, argv)) return *exit;
  const std::string why = nattest::World::Unavailable();
  if (!why.empty()) {
    std::printf("nat_recovery: cannot run here: %s\nratio=nan\n", why.c_str());
    return 1;
  }
  auto world = nattest::World::Create();
  if (!world.ok()) {
    std::printf("nat_recovery: network setup: %s\nratio=nan\n", world.error().Message().c_str());
    return 1;
  }
  std::vector<Figure> figures = {
      {"relay_fallback", 6.5, {}}, {"direct_again", 5, {}}, {"renumbered", 31, {}}, {"relay_back", 7.5, {}}};
  for (int r = 0; r < rounds; r++) {
    std::printf("round %d\n", r + 1);
    Error err = Round(**world, uint16_t(41701 + 10 * r), figures);
    if (!err) err = (*world)->Reset();
    if (err) {
      std::printf("nat_recovery: round %d: %s\nratio=nan\n", r + 1, err.Message().c_str());
      return 1;
    }
  }
  double measured = 0, expected = 0;
  for (const Figure& f : figures) {
    const double m = Median(f.seconds);
    std::printf("%s_s=%.1f expected<=%.1f\n", f.name, m, f.expected);
    measured += m;
    expected += f.expected;
  }
  std::printf("ratio=%.3f\n", measured / expected);
  return 0;
}
