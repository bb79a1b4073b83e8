// 5,000 concurrent echo connections of 64 KiB each from kernel sockets in a
// network namespace. Ours: the namespace reaches our userspace stack through
// a TUN device and our stack echoes. Reference: the same client and the same number
// of connections against an echo server on kernel sockets in a second
// namespace, joined by a veth pair. Both print their aggregate echoed MB/s.
//
// Before the ratio comes peak_rss_mib=, the process's peak resident memory
// (the kernel reference, measured first, needs little of it).
//
// --busy-loops N starts N processes that only spin, beside both
// measurements, as on a machine busy with other work: the kernel then
// schedules our stack's reader and writers among them, and the TUN queue's
// drops (printed with ours) show whether the kernel's senders were slowed
// or their packets lost.
//
// Needs root, /dev/net/tun and network namespaces. The last line is
// "ratio=<ours/reference>"; a failed or incomplete run of either exits
// non-zero.
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/nstest/nstest.h"
#include "platform/tcpip/echo_load_test_util.h"
#include "platform/tcpip/interop_test_util.h"
#include "platform/tcpip/tcp_endpoint.h"
#include "platform/tcpip/tcp_listener.h"
#include "util/cli/cli.h"

namespace halvern::tcpip {
namespace {

using interop::EchoLoadResult;
using interop::NetnsPeer;

constexpr size_t kConns = 5000;
constexpr size_t kBytesEach = 64 * 1024;

// Processes that spin until this is destroyed (or the bench dies).
class BusyLoops {
 public:
  explicit BusyLoops(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile uint64_t spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

bool Complete(const char* what, const EchoLoadResult& r) {
  std::printf("%-34s %6zu connections, %6zu intact, %8.1f MB/s (%.1f s)%s%s\n", what, r.connections, r.matched,
              r.MBps(), r.seconds, r.error.empty() ? "" : ", error: ", r.error.c_str());
  return r.error.empty() && r.matched == kConns;
}

EchoLoadResult MeasureOurs() {
  NetnsPeer peer;
  if (!peer.ok()) return {.error = peer.error()};
  peer.Start();
  auto l = peer.stack->ListenTcp(NetnsPeer::kOurs4, 7000, 8192);
  if (!l.ok()) return {.error = l.error().Message()};
  Task server = Go("echo-server", [l = *l] { interop::ServeEcho(*l); });
  EchoLoadResult r = interop::RunEchoLoad(peer.ns(), "10.77.0.2", 7000, kConns, kBytesEach);
  (*l)->Close();
  server.Join();
  // What the kernel could not queue toward us while our reader waited.
  std::string tun_dropped;
  (void)nstest::Run(peer.In({"cat", "/sys/class/net/" + peer.tun->name() + "/statistics/tx_dropped"}), &tun_dropped);
  while (!tun_dropped.empty() && tun_dropped.back() == '\n') tun_dropped.pop_back();
  std::printf("ours: %llu retransmissions, %llu packets in, %llu out, reader waited %llu times, "
              "writes waited for room %llu times, TUN queue dropped %s\n",
              static_cast<unsigned long long>(peer.stack->stats().tcp_retransmits.load()),
              static_cast<unsigned long long>(peer.stack->stats().packets_received.load()),
              static_cast<unsigned long long>(peer.stack->stats().packets_sent.load()),
              static_cast<unsigned long long>(peer.tun->rx_waits()),
              static_cast<unsigned long long>(peer.tun->tx_waits()), tun_dropped.c_str());
  return r;
}

EchoLoadResult MeasureKernel() {
  const std::string sfx = nstest::UniqueSuffix();
  auto client = nstest::Namespace::Create("tcpconnc" + sfx);
  auto server = nstest::Namespace::Create("tcpconns" + sfx);
  if (!client.ok() || !server.ok()) return {.error = "namespaces could not be made"};
  const std::string va = "tcva" + sfx, vb = "tcvb" + sfx;
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", va, "netns", client->name(), "type", "veth", "peer", "name", vb, "netns",
            server->name()},
           client->ExecArgv({"ip", "link", "set", "lo", "up"}),
           server->ExecArgv({"ip", "link", "set", "lo", "up"}),
           client->ExecArgv({"ip", "addr", "add", "10.79.0.1/24", "dev", va}),
           server->ExecArgv({"ip", "addr", "add", "10.79.0.2/24", "dev", vb}),
           client->ExecArgv({"ip", "link", "set", va, "up"}),
           server->ExecArgv({"ip", "link", "set", vb, "up"}),
       }) {
    if (Error e = nstest::Run(cmd)) return {.error = e.Message()};
  }
  const int stop = eventfd(0, EFD_CLOEXEC);
  std::string serve_error;
  Task srv = Go("kernel-echo", [&] { serve_error = interop::ServeKernelEcho(server->name(), "10.79.0.2", 7000, stop); });
  EchoLoadResult r;
  // The server listens within moments; the client's connects retry on refusal.
  for (int i = 0; i < 100; ++i) {
    r = interop::RunEchoLoad(client->name(), "10.79.0.2", 7000, kConns, kBytesEach);
    if (r.error.find("refused") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const uint64_t one = 1;
  (void)!write(stop, &one, sizeof one);
  srv.Join();
  close(stop);
  if (!serve_error.empty()) r.error = serve_error;
  return r;
}

}  // namespace
}  // namespace halvern::tcpip

int main(int argc, char** argv) {
  using namespace halvern::tcpip;
  int busy_loops = 0;
  halvern::cli::Parser p("tcpip_connections", "5,000 echo connections through our stack against the kernel's.");
  p.Int("--busy-loops", "N", "processes that spin beside both measurements", &busy_loops, 0);
  if (std::optional<int> exit = p.Parse(argc, argv)) return *exit;
  const std::string why = interop::SkipReason();
  if (!why.empty()) {
    std::printf("tcpip_connections skipped: %s\nratio=nan\n", why.c_str());
    return 0;
  }
  std::optional<BusyLoops> busy;
  if (busy_loops > 0) {
    std::printf("beside %d busy loops\n", busy_loops);
    busy.emplace(busy_loops);
  }
  const EchoLoadResult kernel = MeasureKernel();
  const EchoLoadResult ours = MeasureOurs();
  busy.reset();
  const bool ok_kernel = Complete("kernel TCP over veth (reference):", kernel);
  const bool ok_ours = Complete("our stack through the TUN:", ours);
  if (!ok_kernel || !ok_ours || kernel.MBps() <= 0) {
    std::printf("ratio=nan\n");
    return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak_rss_mib=%.0f\n", double(ru.ru_maxrss) / 1024);
  std::printf("ratio=%.3f\n", ours.MBps() / kernel.MBps());
  return 0;
}
