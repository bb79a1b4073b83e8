// One TCP stream from our userspace stack to the Linux kernel through a TUN
// device, beside a reference measured in the same run: the kernel's own TCP
// from one network namespace to another over a veth pair, the limit a
// userspace stack approaches. Ours is measured without loss and with 1%
// random loss added by the packet pump. The receiver is the kernel in every
// case (a python3 reader in the namespace), which reports bytes and seconds
// from accept to EOF.
//
// Under loss the comparison is kernel TCP between two namespaces through two
// TUN devices and a pump of ours that drops the same 1%, printed as
// ratio_loss=<ours/kernel>, so the two recoveries compare; each side's
// retransmissions, timeouts, loss probes and recoveries are printed beside
// it. The kernel sends with our congestion control there: under random loss
// the figure otherwise measures the algorithm, not the recovery (a rate-based
// one keeps its window where a loss-based one halves it). When the machine's
// default differs, the kernel also runs once with it, printed as
// ratio_loss_default_cc=.
//
// Needs root, /dev/net/tun and network namespaces. The lossless pair runs
// three rounds; the last line is "ratio=<ours/reference>", the median of the
// rounds' ratios, with each round and the range printed before it. A failed
// run of either exits non-zero.
#include <cstdio>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "platform/nstest/nstest.h"
#include "platform/tcpip/interop_test_util.h"
#include "platform/tcpip/tcp_endpoint.h"
#include "runtime/context.h"
#include "run_spread.h"
#include "tun_copier.h"

namespace halvern::tcpip {
namespace {

using interop::NetnsPeer;

constexpr size_t kLosslessBytes = size_t{1} << 30;
constexpr size_t kLossyBytes = size_t{256} << 20;

const char* kReceiver =
    "import socket,sys,time\n"
    "l=socket.socket(); l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
    "l.bind((sys.argv[1],int(sys.argv[2]))); l.listen(1)\n"
    "c,_=l.accept(); t=time.monotonic(); b=bytearray(1<<20); n=0\n"
    "while True:\n"
    "  k=c.recv_into(b)\n"
    "  if not k: break\n"
    "  n+=k\n"
    "print(n, time.monotonic()-t)\n";

// argv: address, port, MiB to send, and optionally a congestion control.
const char* kSender =
    "import socket,sys\n"
    "s=socket.socket()\n"
    "if len(sys.argv)>4: s.setsockopt(socket.IPPROTO_TCP,socket.TCP_CONGESTION,sys.argv[4].encode())\n"
    "s.connect((sys.argv[1],int(sys.argv[2])))\n"
    "b=bytes(1<<20)\n"
    "for i in range(int(sys.argv[3])): s.sendall(b)\n"
    "s.close()\n";

// Parses the receiver's "bytes seconds" line into MB/s.
double Throughput(const std::string& out, size_t want) {
  unsigned long long n = 0;
  double secs = 0;
  if (std::sscanf(out.c_str(), "%llu %lf", &n, &secs) != 2 || n != want || secs <= 0) return 0;
  return static_cast<double>(n) / secs / 1e6;
}

struct Run {
  double mbps = 0;
  std::string cc;
  std::string recovery;  // the sender's loss counters, for a lossy run
};

std::string LossCounters(uint64_t retransmitted, uint64_t timeouts, uint64_t probes, uint64_t recoveries) {
  char s[160];
  std::snprintf(s, sizeof s, "retransmitted %llu, timeouts %llu, loss probes %llu, recoveries %llu",
                static_cast<unsigned long long>(retransmitted), static_cast<unsigned long long>(timeouts),
                static_cast<unsigned long long>(probes), static_cast<unsigned long long>(recoveries));
  return s;
}

// The kernel's default congestion control ("cubic").
std::string KernelCongestionControl() {
  return std::string(ascii::TrimRight(interop::ReadFile("/proc/sys/net/ipv4/tcp_congestion_control"), "\n "));
}

Run MeasureOurs(double loss, size_t bytes) {
  NetnsPeer peer;
  if (!peer.ok()) return {};
  std::shared_ptr<interop::ImpairedLink> imp;
  if (loss > 0) {
    imp = std::make_shared<interop::ImpairedLink>(peer.tun, loss, 0.0);
    peer.link = imp;
  }
  peer.Start();
  const std::string out = peer.tmp() + "/recv.out";
  auto rx = interop::Spawn(peer.In({"python3", "-c", kReceiver, "10.77.0.1", "5201"}), "", out);
  std::shared_ptr<TcpEndpoint> c;
  for (int i = 0; i < 200 && !c; ++i) {
    auto [ctx, cancel] = WithTimeout(Background(), 5 * kSecond);
    auto r = peer.stack->DialTcp(ctx, IpAddress(), 0, NetnsPeer::kKernel4, 5201);
    cancel();
    if (r.ok()) c = *r;
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!c) return {};  // dropping rx stops the receiver
  std::vector<uint8_t> chunk(1 << 20);
  for (size_t sent = 0; sent < bytes; sent += chunk.size()) {
    if (!c->Write(chunk).ok()) break;
  }
  (void)c->Close();
  interop::Wait(rx);
  const TcpInfo i = c->Info();
  return {Throughput(interop::ReadFile(out), bytes), i.congestion_control,
          LossCounters(i.retransmits, i.rto_events, i.tail_loss_probes, i.fast_recoveries)};
}

// The same counters of the kernel's TCP in namespace ns, from nstat.
std::string KernelRecovery(const nstest::Namespace& ns, const std::string& out) {
  const char* names[] = {"TcpRetransSegs", "TcpExtTCPTimeouts", "TcpExtTCPLossProbes", "TcpExtTCPSackRecovery"};
  std::vector<std::string> argv = {"nstat", "-asz"};
  argv.insert(argv.end(), std::begin(names), std::end(names));
  if (interop::Run(ns.ExecArgv(argv), "", out) != 0) return "counters unavailable";
  std::istringstream in(interop::ReadFile(out));
  unsigned long long v[4] = {};
  for (std::string line; std::getline(in, line);) {  // "name value rate", after a "#kernel" line
    char name[64];
    unsigned long long value;
    if (std::sscanf(line.c_str(), "%63s %llu", name, &value) != 2) continue;
    for (int k = 0; k < 4; ++k) {
      if (std::string_view(name) == names[k]) v[k] = value;
    }
  }
  return LossCounters(v[0], v[1], v[2], v[3]);
}

// Kernel TCP from namespace tx to the receiver at `addr` in namespace rx,
// with congestion control `cc` ("" for the default); the namespace is fresh,
// so its counters are this run's.
Run MeasureKernel(const nstest::Namespace& tx, const nstest::Namespace& rx, const std::string& addr, size_t bytes,
                  const std::string& cc = "") {
  const std::string out = "/tmp/tcpthr" + nstest::UniqueSuffix() + ".out";
  auto receiver = interop::Spawn(rx.ExecArgv({"python3", "-c", kReceiver, addr, "5201"}), "", out);
  std::vector<std::string> send = {"python3", "-c", kSender, addr, "5201", std::to_string(bytes >> 20)};
  if (!cc.empty()) send.push_back(cc);
  int rc = 1;
  // The receiver listens within moments; retry the sender while it is refused.
  for (int i = 0; i < 100 && rc != 0; ++i) {
    rc = interop::Run(tx.ExecArgv(send));
    if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (rc != 0) receiver.Stop();  // the receiver would wait forever
  interop::Wait(receiver);
  Run r;
  r.mbps = rc == 0 ? Throughput(interop::ReadFile(out), bytes) : 0;
  r.cc = !cc.empty() ? cc : KernelCongestionControl();
  r.recovery = KernelRecovery(tx, out);
  std::remove(out.c_str());
  return r;
}

double MeasureKernelOverVeth(size_t bytes) {
  const std::string sfx = nstest::UniqueSuffix();
  auto tx = nstest::Namespace::Create("tcpthrs" + sfx);
  auto rx_ns = nstest::Namespace::Create("tcpthrr" + sfx);
  if (!tx.ok() || !rx_ns.ok()) return 0;
  const std::string va = "ttva" + sfx, vb = "ttvb" + sfx;
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", va, "netns", tx->name(), "type", "veth", "peer", "name", vb, "netns",
            rx_ns->name()},
           tx->ExecArgv({"ip", "addr", "add", "10.78.0.2/24", "dev", va}),
           rx_ns->ExecArgv({"ip", "addr", "add", "10.78.0.1/24", "dev", vb}),
           tx->ExecArgv({"ip", "link", "set", va, "up"}),
           rx_ns->ExecArgv({"ip", "link", "set", vb, "up"}),
       }) {
    if (nstest::Run(cmd)) return 0;
  }
  return MeasureKernel(*tx, *rx_ns, "10.78.0.1", bytes).mbps;
}

// Kernel TCP between two namespaces through two TUN devices and our pump,
// which drops `loss` of the packets as the impaired link does on our path.
Run MeasureKernelThroughPump(double loss, size_t bytes, const std::string& cc = "") {
  const std::string sfx = nstest::UniqueSuffix();
  auto tx = nstest::Namespace::Create("tcpthps" + sfx);
  auto rx_ns = nstest::Namespace::Create("tcpthpr" + sfx);
  if (!tx.ok() || !rx_ns.ok()) return {};
  const std::string ta = "ttpa" + sfx, tb = "ttpb" + sfx;
  halvern::bench::LossyTunPump pump;
  if (pump.Start(tx->name(), ta, rx_ns->name(), tb, 1500, loss)) return {};
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           tx->ExecArgv({"ip", "addr", "add", "10.76.0.2/24", "dev", ta}),
           rx_ns->ExecArgv({"ip", "addr", "add", "10.76.0.1/24", "dev", tb}),
           tx->ExecArgv({"ip", "link", "set", ta, "up"}),
           rx_ns->ExecArgv({"ip", "link", "set", tb, "up"}),
       }) {
    if (nstest::Run(cmd)) return {};
  }
  return MeasureKernel(*tx, *rx_ns, "10.76.0.1", bytes, cc);
}

}  // namespace
}  // namespace halvern::tcpip

int main() {
  using namespace halvern::tcpip;
  const std::string why = interop::SkipReason();
  if (!why.empty()) {
    std::printf("tcpip_throughput skipped: %s\nratio=nan\n", why.c_str());
    return 0;
  }
  // The lossless pair three times, each round both back to back, so that a
  // busy spell of the machine falls on both sides of a round's ratio.
  std::vector<double> refs, ourss, ratios;
  for (int round = 1; round <= halvern::bench::kRounds; round++) {
    refs.push_back(MeasureKernelOverVeth(kLosslessBytes));
    ourss.push_back(MeasureOurs(0, kLosslessBytes).mbps);
    ratios.push_back(refs.back() > 0 ? ourss.back() / refs.back() : 0);
    std::printf("round %d: reference %8.1f MB/s, ours %8.1f MB/s, ratio %.3f\n", round, refs.back(), ourss.back(),
                ratios.back());
  }
  const double ref = halvern::bench::SpreadOf(refs).median;
  const double ours = halvern::bench::SpreadOf(ourss).median;
  const Run lossy = MeasureOurs(0.01, kLossyBytes);
  const Run kernel = MeasureKernelThroughPump(0.01, kLossyBytes, lossy.cc);
  const double ours_loss = lossy.mbps, kernel_loss = kernel.mbps;
  std::printf("reference (kernel TCP over veth), no loss: %8.1f MB/s (%s)\n", ref,
              halvern::bench::Describe(halvern::bench::SpreadOf(refs)).c_str());
  std::printf("ours (stack->TUN->kernel),        no loss: %8.1f MB/s (%s)\n", ours,
              halvern::bench::Describe(halvern::bench::SpreadOf(ourss)).c_str());
  std::printf("ratio over the rounds: %s\n", halvern::bench::Describe(halvern::bench::SpreadOf(ratios)).c_str());
  std::printf("ours (stack->TUN->kernel),        1%% loss: %8.1f MB/s (%.2f of ours without loss; %s: %s)\n",
              ours_loss, ours > 0 ? ours_loss / ours : 0.0, lossy.cc.c_str(), lossy.recovery.c_str());
  std::printf("kernel (TUN->pump->TUN),          1%% loss: %8.1f MB/s (%s: %s)\n", kernel_loss, kernel.cc.c_str(),
              kernel.recovery.c_str());
  if (halvern::tcpip::KernelCongestionControl() != kernel.cc) {
    const Run by_default = MeasureKernelThroughPump(0.01, kLossyBytes);
    std::printf("kernel (TUN->pump->TUN),          1%% loss: %8.1f MB/s (%s: %s)\n", by_default.mbps,
                by_default.cc.c_str(), by_default.recovery.c_str());
    std::printf("ratio_loss_default_cc=%.3f\n", by_default.mbps > 0 ? ours_loss / by_default.mbps : 0.0);
  }
  std::printf("ratio_loss=%.3f\n", kernel_loss > 0 ? ours_loss / kernel_loss : 0.0);
  if (halvern::bench::SpreadOf(refs).min <= 0 || halvern::bench::SpreadOf(ourss).min <= 0 || ours_loss <= 0 ||
      kernel_loss <= 0) {
    std::printf("ratio=nan\n");
    return 1;
  }
  std::printf("ratio=%.3f\n", halvern::bench::SpreadOf(ratios).median);
  return 0;
}
