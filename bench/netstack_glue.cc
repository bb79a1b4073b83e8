// Netstack glue: connections accepted per second and one stream each way,
// from the kernel of namespace a through two full userspace engines joined
// over a veth pair (as in mesh_throughput); engine A is on a kernel TUN.
// Ours: engine B on the no-op TUN device, every flow ending in the userspace
// TCP/IP stack glue, whose TCP flow hook hands it to the server. Reference,
// in the same run: engine B on a kernel TUN, the same server on kernel
// sockets. The same client runs against both: first short connections (64
// at a time, each waiting for the server's close), printing
// accept_ratio=<ours/kernel>; then one upload and one download. Three
// rounds of all of it, each round measuring both pairs; each round's figures
// and ratios are printed, then each ratio's median and range. The last line
// is ratio=<ours/kernel> of the streams (ours' two directions' sum over the
// kernel's), the median of the rounds. Any failure ends the run with exit
// status 1 and ratio=nan.
//
//   netstack_glue [--connections N] [--mib N]     (defaults 20000 and 1024)
//
// Needs root and /dev/net/tun. The program runs itself inside a namespace
// (--engine, --glue, --server, --client ...) to host each side; with
// NSGLUE_DEBUG set, each engine side logs to /tmp/nsglue-<ifname>.log.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "net/netio/socket.h"
#include "net/netns/netns.h"
#include "platform/nstest/nstest.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/linux_tun.h"
#include "platform/wireguard/wgtest/key_text.h"
#include "runtime/task.h"
#include "run_spread.h"
#include "side_program.h"
#include "tunnel_pair.h"
#include "util/cli/cli.h"
#include "wgengine/engine_test_util.h"
#include "wgengine/netstack/netstack.h"

namespace wg = halvern::wireguard;
namespace nstest = halvern::nstest;
using halvern::Error;
using halvern::Result;
using halvern::Sprintf;
using halvern::bench::KeyFilePair;
using halvern::bench::ParseSide;
using halvern::bench::SideArgs;

namespace {

constexpr int kMTU = 1420;
// Accepted, then closed by the server: the warm-up's port, then one per
// round. The server closes first, so its side of every connection stays in
// TIME-WAIT for a while; a round of its own keeps the next round's clients
// from meeting those four-tuples again.
constexpr uint16_t kAcceptPort = 5100;
constexpr int kAcceptPorts = 1 + halvern::bench::kRounds;
constexpr uint16_t kStreamPort = 5002;  // 'U' or 'D' and a 64-bit count
constexpr int kConcurrency = 64;

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void PutBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
}
uint64_t BE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

Error WriteAll(halvern::netio::Conn& c, std::span<const uint8_t> b) {
  while (!b.empty()) {
    auto n = c.Write(b);
    if (!n.ok()) return n.error();
    b = b.subspan(*n);
  }
  return Error();
}

// The stream server, the same over the glue's connections and kernel ones:
// 'U' reads to EOF and answers the count read; 'D' sends the count asked.
void ServeStream(halvern::netio::Conn& c) {
  uint8_t hdr[9];
  if (!halvern::netio::ReadFull(c, hdr)) {
    std::vector<uint8_t> buf(256 << 10);
    if (hdr[0] == 'U') {
      uint64_t got = 0;
      for (;;) {
        auto n = c.Read(buf);
        if (!n.ok()) break;
        got += *n;
      }
      uint8_t total[8];
      PutBE64(total, got);
      (void)WriteAll(c, total);
    } else if (hdr[0] == 'D') {
      for (uint64_t left = BE64(hdr + 1); left > 0;) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        if (WriteAll(c, std::span<const uint8_t>(buf.data(), k))) break;
        left -= k;
      }
    }
  }
  (void)c.Close();
}

// --engine hosts a full engine on a kernel TUN; --glue one on the no-op
// device with the glue and its servers. Both run until SIGTERM.
int RunEngine(int argc, char** argv, bool glue) {
  using namespace halvern;
  const SideArgs a = ParseSide(argc, argv);
  sigset_t set = bench::BlockStopSignals();
  netns::SetDisableBindConnToInterface(logger::Discard, true);
  logger::Logf logf = logger::Discard;
  std::shared_ptr<std::ofstream> dbg;
  if (getenv("NSGLUE_DEBUG") != nullptr) {
    dbg = std::make_shared<std::ofstream>("/tmp/nsglue-" + a.ifname + ".log");
    auto mu = std::make_shared<Mutex>();
    logf = logger::FromLines([dbg, mu](std::string_view l) {
      MutexLock lk(*mu);
      *dbg << l << std::endl;
    });
  }
  auto bus = eventbus::Bus::New();
  wgengine::Config c;
  if (!glue) {
    auto tun = wg::LinuxTun::Create(a.ifname, kMTU);
    if (!tun.ok()) return 1;
    c.Tun = *tun;
  }
  c.NetMon = netmon::Monitor::NewStatic();
  c.Metrics = std::make_shared<usermetric::Registry>();
  c.EventBus = bus;
  c.ListenPort = uint16_t(a.port);
  auto e = wgengine::NewUserspaceEngine(logf, c);
  if (!e.ok()) return 1;
  wgengine::MeshNode self, peer;
  const int peer_index = 1 - a.self_index;
  for (auto [n, key, index] : {std::tuple{&self, a.self_key, a.self_index}, std::tuple{&peer, a.peer_key, peer_index}}) {
    n->id = index + 1;
    if (n->priv.UnmarshalText("privkey:" + key)) {
      logf("bad key");
      return 2;
    }
    n->addrs = {netip::MustParsePrefix(Sprintf("%s.%d/32", a.subnet, index + 1))};
  }
  self.engine = std::dynamic_pointer_cast<wgengine::UserspaceEngine>(*e);
  if (Error err = self.LinkDirect(peer, netip::MustParseAddrPort(a.endpoint))) {
    logf("link: %v", err);
    return 1;
  }
  std::shared_ptr<netstack::Impl> ns;
  if (glue) {
    auto made = netstack::Impl::Create(logf, self.engine->tundev(), self.engine, self.engine->magicConn(),
                                       std::make_shared<qvdial::Dialer>(), nullptr,
                                       std::make_shared<proxymap::Mapper>());
    if (!made.ok()) {
      logf("netstack: %v", made.error());
      return 1;
    }
    ns = *made;
    ns->ProcessLocalIPs = true;
    ns->ProcessSubnets = true;
    ns->GetTCPHandlerForFlow = [](const netip::AddrPort&,
                                  const netip::AddrPort& dst) -> std::pair<netstack::TCPConnHandler, bool> {
      if (dst.port() >= kAcceptPort && dst.port() < kAcceptPort + kAcceptPorts) return {[](std::shared_ptr<netio::Conn> conn) { (void)conn->Close(); }, true};
      if (dst.port() == kStreamPort) return {[](std::shared_ptr<netio::Conn> conn) { ServeStream(*conn); }, true};
      return {nullptr, false};
    };
    netmap::NetworkMap nm;
    nm.SelfNode = self.View();
    ns->UpdateNetstackIPs(&nm);
    (void)ns->Start(std::any());
    std::ofstream(a.ready) << "ready\n";
  }
  int sig = 0;
  sigwait(&set, &sig);
  if (ns) (void)ns->Close();
  self.engine->Close();
  bus->Close();
  return 0;
}

// --server ADDR: the reference servers on kernel sockets, until SIGTERM.
int RunServer(const std::string& addr) {
  using namespace halvern;
  sigset_t set = bench::BlockStopSignals();
  const netip::Addr ip = netip::MustParseAddr(addr);
  auto stream_l = netio::ListenTCP(netip::AddrPort(ip, kStreamPort));
  if (!stream_l.ok()) return 1;
  for (int i = 0; i < kAcceptPorts; i++) {
    auto accept_l = netio::ListenTCP(netip::AddrPort(ip, static_cast<uint16_t>(kAcceptPort + i)));
    if (!accept_l.ok()) return 1;
    GoDetached("accept-close", [l = *accept_l] {
      for (;;) {
        auto c = l->Accept();
        if (!c.ok()) return;
        (void)(*c)->Close();
      }
    });
  }
  GoDetached("stream", [l = *stream_l] {
    for (;;) {
      auto c = l->Accept();
      if (!c.ok()) return;
      GoDetached("stream-conn", [c = *c] { ServeStream(*c); });
    }
  });
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

// One short connection: connect, wait for the server's close.
bool AcceptedOnce(const halvern::netip::AddrPort& at, halvern::Duration timeout) {
  using namespace halvern;
  auto [ctx, cancel] = WithTimeout(Background(), timeout);
  auto c = netio::DialTCP(ctx, at);
  cancel();
  if (!c.ok()) return false;
  (void)(*c)->SetReadDeadline(Time::Now().Add(timeout));
  uint8_t b[64];
  for (;;) {
    auto n = (*c)->Read(b);
    if (!n.ok()) {
      (void)(*c)->Close();
      return halvern::Is(n.error(), netio::ErrEOF());
    }
  }
}

// --client warm ADDR | connect ADDR N PORT | up ADDR BYTES | down ADDR BYTES:
// prints "ok <count> <seconds>" or "failed <why>".
int RunClient(const std::string& mode, const std::string& addr, uint64_t n, uint16_t accept_port) {
  using namespace halvern;
  const netip::Addr ip = netip::MustParseAddr(addr);
  if (mode == "warm") {
    // The first connection waits for the engines' handshake.
    const auto start = Clock::now();
    while (!AcceptedOnce(netip::AddrPort(ip, kAcceptPort), kSecond)) {
      if (Since(start) > 60) {
        std::cout << "failed no connection within 60 s" << std::endl;
        return 1;
      }
    }
    std::cout << "ok 1 " << Since(start) << std::endl;
    return 0;
  }
  if (mode == "connect") {
    std::atomic<int64_t> left{static_cast<int64_t>(n)};
    std::atomic<uint64_t> failed{0};
    const auto start = Clock::now();
    std::vector<Task> workers;
    for (int i = 0; i < kConcurrency; i++) {
      workers.push_back(Go("client", [&] {
        while (left.fetch_sub(1) > 0) {
          if (!AcceptedOnce(netip::AddrPort(ip, accept_port), 30 * kSecond)) failed.fetch_add(1);
        }
      }));
    }
    workers.clear();
    const double secs = Since(start);
    if (failed.load() != 0) {
      std::cout << "failed " << failed.load() << " of " << n << " connections" << std::endl;
      return 1;
    }
    std::cout << "ok " << n << " " << secs << std::endl;
    return 0;
  }
  auto [ctx, cancel] = WithTimeout(Background(), 30 * kSecond);
  auto c = netio::DialTCP(ctx, netip::AddrPort(ip, kStreamPort));
  cancel();
  if (!c.ok()) {
    std::cout << "failed dial: " << c.error().Message() << std::endl;
    return 1;
  }
  uint8_t hdr[9];
  hdr[0] = mode == "up" ? 'U' : 'D';
  PutBE64(hdr + 1, n);
  std::vector<uint8_t> buf(256 << 10);
  const auto start = Clock::now();
  if (Error e = WriteAll(**c, hdr)) {
    std::cout << "failed " << e.Message() << std::endl;
    return 1;
  }
  uint64_t moved = 0;
  if (mode == "up") {
    for (uint64_t left = n; left > 0;) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      if (Error e = WriteAll(**c, std::span<const uint8_t>(buf.data(), k))) {
        std::cout << "failed " << e.Message() << std::endl;
        return 1;
      }
      left -= k;
    }
    (void)(*c)->CloseWrite();
    uint8_t total[8];
    if (Error e = netio::ReadFull(**c, total)) {
      std::cout << "failed reading the count: " << e.Message() << std::endl;
      return 1;
    }
    moved = BE64(total);
  } else {
    for (;;) {
      auto r = (*c)->Read(buf);
      if (!r.ok()) break;
      moved += *r;
    }
  }
  const double secs = Since(start);
  (void)(*c)->Close();
  if (moved != n) {
    std::cout << "failed moved " << moved << " of " << n << " bytes" << std::endl;
    return 1;
  }
  std::cout << "ok " << n << " " << secs << std::endl;
  return 0;
}

// Starts one engine side in each namespace: side a always on a kernel TUN,
// side b in `b_mode` ("--glue" or "--engine").
Error StartPair(const std::string& self, halvern::bench::VethWorld& w, const std::string& sfx,
                const std::string& b_mode, int port, const std::string& subnet, const std::string& tag) {
  const nstest::Namespace* ns[2] = {&*w.a, &*w.b};
  const char* veth[2] = {"10.242.0.1", "10.242.0.2"};
  const KeyFilePair key_file("/tmp/nsglue-k" + tag, sfx);
  const std::string ready_file = "/tmp/nsglue-ready" + tag + "-" + sfx;
  unlink(ready_file.c_str());
  for (int i = 0; i < 2; i++) {
    const std::string ifname = "ng" + tag + (i ? "b" : "a") + sfx;
    const std::string mode = i == 0 ? "--engine" : b_mode;
    auto p = nstest::Process::Start(ns[i]->ExecArgv(
        {self, mode, "--ifname", ifname, "--key-file", key_file[i], "--peer-key-file", key_file[1 - i], "--index",
         std::to_string(i), "--listen-port", std::to_string(port), "--endpoint",
         std::string(veth[1 - i]) + ":" + std::to_string(port), "--subnet", subnet, "--ready", ready_file}));
    if (!p.ok()) return p.error();
    w.procs.push_back(std::move(*p));
    if (mode == "--glue") {
      // No TUN appears: the side says when it has read its keys and started.
      bool ready = false;
      for (int t = 0; t < 1200 && !ready; t++) {
        ready = access(ready_file.c_str(), F_OK) == 0;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      unlink(ready_file.c_str());
      if (!ready) return halvern::Errorf("the glue side did not start");
      continue;
    }
    if (Error e = halvern::bench::AddressTunnel(*ns[i], ifname, subnet + "." + std::to_string(i + 1) + "/24")) {
      return e;
    }
  }
  return Error();
}

// Runs the client in namespace a; its count and seconds.
Result<std::pair<uint64_t, double>> Client(const std::string& self, const nstest::Namespace& a,
                                           const std::vector<std::string>& args) {
  std::vector<std::string> argv = {self, "--client"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  nstest::RunOptions o;
  o.timeout_seconds = 900;
  Error e = a.Exec(argv, &out, o);
  std::istringstream in(out);
  std::string word;
  uint64_t count = 0;
  double secs = 0;
  in >> word >> count >> secs;
  if (e || word != "ok" || secs <= 0) return halvern::Errorf("client %s: %s", args[0], e ? e.Message() : out);
  return std::pair{count, secs};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--engine") return RunEngine(argc, argv, false);
  if (argc > 1 && std::string(argv[1]) == "--glue") return RunEngine(argc, argv, true);
  if (argc > 2 && std::string(argv[1]) == "--server") return RunServer(argv[2]);
  if (argc > 3 && std::string(argv[1]) == "--client") {
    return RunClient(argv[2], argv[3], argc > 4 ? std::stoull(argv[4]) : 0,
                     static_cast<uint16_t>(argc > 5 ? std::stoul(argv[5]) : kAcceptPort));
  }
  auto fail = [](const std::string& what) {
    std::cout << "netstack_glue: " << what << "\nratio=nan" << std::endl;
    return 1;
  };
  int64_t connections = 20000, mib = 1024;
  halvern::cli::Parser p("netstack_glue",
                         "Connections and streams through the userspace TCP/IP stack's glue against kernel sockets.");
  p.Int("--connections", "N", "short connections to accept", &connections, 1);
  p.Int("--mib", "N", "each stream's size in MiB", &mib, 1, int64_t{1} << 30);
  if (std::optional<int> exit = p.Parse(argc, argv)) return *exit;
  if (geteuid() != 0) return fail("cannot run: needs root (network namespaces and TUN)");
  auto self = halvern::bench::SelfPath();
  if (!self.ok()) return fail(self.error().Message());

  halvern::bench::VethWorld w;
  const std::string sfx = nstest::UniqueSuffix();
  if (Error e = halvern::bench::SetUpVethWorld(w, "nsglue", "ng", sfx, "10.242.0")) return fail(e.Message());
  struct Pair {
    std::string name, subnet;
  };
  const Pair pairs[2] = {{"glue", "100.64.0"}, {"kernel", "100.65.0"}};
  if (Error e = StartPair(*self, w, sfx, "--glue", 41651, pairs[0].subnet, "g")) return fail("glue: " + e.Message());
  if (Error e = StartPair(*self, w, sfx, "--engine", 41652, pairs[1].subnet, "k")) {
    return fail("kernel: " + e.Message());
  }
  auto server = nstest::Process::Start(w.b->ExecArgv({*self, "--server", pairs[1].subnet + ".2"}));
  if (!server.ok()) return fail("kernel server: " + server.error().Message());
  w.procs.push_back(std::move(*server));

  for (const Pair& p : pairs) {
    if (auto r = Client(*self, *w.a, {"warm", p.subnet + ".2"}); !r.ok()) return fail(p.name + ": " + r.error().Message());
  }
  // Three rounds, each measuring both pairs back to back, so a busy spell of
  // the machine falls on both sides of a ratio; the medians are the figures.
  const uint64_t bytes = uint64_t(mib) << 20;
  std::vector<double> accept_ratios, up_ratios, down_ratios, ratios;
  for (int round = 1; round <= halvern::bench::kRounds; round++) {
    double rate[2] = {0, 0}, gbps[2][2] = {{0, 0}, {0, 0}};  // [pair][up, down]
    for (int i = 0; i < 2; i++) {
      auto r = Client(*self, *w.a, {"connect", pairs[i].subnet + ".2", std::to_string(connections),
                                    std::to_string(kAcceptPort + round)});
      if (!r.ok()) return fail(pairs[i].name + ": " + r.error().Message());
      rate[i] = double(r->first) / r->second;
      std::cout << Sprintf("round %d %-7s %6d connections accepted in %6.2f s: %8.0f per second", round,
                           pairs[i].name, r->first, r->second, rate[i])
                << std::endl;
    }
    for (int i = 0; i < 2; i++) {
      for (int d = 0; d < 2; d++) {
        auto r = Client(*self, *w.a, {d == 0 ? "up" : "down", pairs[i].subnet + ".2", std::to_string(bytes)});
        if (!r.ok()) return fail(pairs[i].name + ": " + r.error().Message());
        gbps[i][d] = double(r->first) * 8 / r->second / 1e9;
      }
      std::cout << Sprintf("round %d %-7s %d MiB up %7.3f Gbit/s  down %7.3f Gbit/s", round, pairs[i].name, mib,
                           gbps[i][0], gbps[i][1])
                << std::endl;
    }
    accept_ratios.push_back(rate[0] / rate[1]);
    up_ratios.push_back(gbps[0][0] / gbps[1][0]);
    down_ratios.push_back(gbps[0][1] / gbps[1][1]);
    ratios.push_back((gbps[0][0] + gbps[0][1]) / (gbps[1][0] + gbps[1][1]));
    std::cout << Sprintf("round %d accepts %.3f  up %.3f  down %.3f  streams %.3f", round, accept_ratios.back(),
                         up_ratios.back(), down_ratios.back(), ratios.back())
              << std::endl;
  }
  using halvern::bench::Describe;
  using halvern::bench::SpreadOf;
  std::cout << "accepts ratio " << Describe(SpreadOf(accept_ratios)) << "\n"
            << "up      ratio " << Describe(SpreadOf(up_ratios)) << "\n"
            << "down    ratio " << Describe(SpreadOf(down_ratios)) << "\n"
            << "streams ratio " << Describe(SpreadOf(ratios)) << std::endl;
  std::cout << Sprintf("accept_ratio=%.2f", SpreadOf(accept_ratios).median) << std::endl;
  std::cout << Sprintf("ratio=%.2f", SpreadOf(ratios).median) << std::endl;
  return 0;
}
