// One TCP stream from our userspace stack to the Linux kernel through a TUN
// device, beside a reference measured in the same run: kernel to kernel
// through two TUN devices joined by a thread that only copies packets between
// them (the same device crossings, no stack of ours). Both are measured
// without loss and with 1% random loss added by the packet pump. The receiver
// is the kernel in both cases (a python3 reader in the namespace), which
// reports bytes and seconds from accept to EOF.
//
// Needs root, /dev/net/tun and network namespaces. The last line is
// "ratio=<ours/reference>" of the lossless throughputs (1 = as fast as the
// kernel's own TCP over the same path).
#include <cstdio>
#include <string>
#include <thread>

#include "platform/tcpip/interop_test_util.h"
#include "platform/tcpip/tcp_endpoint.h"
#include "runtime/context.h"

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

const char* kSender =
    "import socket,sys\n"
    "s=socket.create_connection((sys.argv[1],int(sys.argv[2])))\n"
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

double MeasureOurs(double loss, size_t bytes) {
  NetnsPeer peer;
  if (!peer.ok()) return 0;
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
  if (!c) return 0;  // dropping rx stops the receiver
  std::vector<uint8_t> chunk(1 << 20);
  for (size_t sent = 0; sent < bytes; sent += chunk.size()) {
    if (!c->Write(chunk).ok()) break;
  }
  (void)c->Close();
  interop::Wait(rx);
  return Throughput(interop::ReadFile(out), bytes);
}

// Copies packets from one TUN to the other, dropping a share of them.
class Copier final : public NetworkDispatcher {
 public:
  Copier(std::shared_ptr<LinkEndpoint> to, double loss) : to_(std::move(to)), loss_(loss), rng_(11) {}
  void DeliverNetworkPacket(uint16_t, const PacketBufferPtr& pkt) override {
    if (loss_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) return;
    (void)to_->WritePackets({&pkt, 1});
  }

 private:
  std::shared_ptr<LinkEndpoint> to_;
  double loss_;
  std::mt19937_64 rng_;  // used by one reader task only
};

double MeasureReference(double loss, size_t bytes) {
  // Two namespaces, each with one TUN end; the copier joins them.
  NetnsPeer a, b;
  if (!a.ok() || !b.ok()) return 0;
  // Put b on its own subnet so the kernels route to each other.
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           b.In({"ip", "addr", "flush", "dev", b.tun->name()}),
           b.In({"ip", "addr", "add", "10.78.0.1/24", "dev", b.tun->name()}),
           a.In({"ip", "route", "add", "10.78.0.0/24", "dev", a.tun->name()}),
           b.In({"ip", "route", "add", "10.77.0.0/24", "dev", b.tun->name()}),
       }) {
    if (interop::Run(cmd) != 0) return 0;
  }
  Copier ab(b.tun, loss), ba(a.tun, loss);
  a.tun->Attach(&ab);
  b.tun->Attach(&ba);
  const std::string out = b.tmp() + "/recv.out";
  auto rx = interop::Spawn(b.In({"python3", "-c", kReceiver, "10.78.0.1", "5201"}), "", out);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int rc = interop::Run(
      a.In({"python3", "-c", kSender, "10.78.0.1", "5201", std::to_string(bytes >> 20)}));
  if (rc != 0) rx.Stop();  // the receiver would wait forever
  interop::Wait(rx);
  a.tun->Attach(nullptr);
  b.tun->Attach(nullptr);
  if (rc != 0) return 0;
  return Throughput(interop::ReadFile(out), bytes);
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
  const double ref = MeasureReference(0, kLosslessBytes);
  const double ours = MeasureOurs(0, kLosslessBytes);
  const double ref_loss = MeasureReference(0.01, kLossyBytes);
  const double ours_loss = MeasureOurs(0.01, kLossyBytes);
  std::printf("reference (kernel->copier->kernel), no loss: %8.1f MB/s\n", ref);
  std::printf("ours (stack->kernel),              no loss: %8.1f MB/s\n", ours);
  std::printf("reference (kernel->copier->kernel), 1%% loss: %8.1f MB/s\n", ref_loss);
  std::printf("ours (stack->kernel),              1%% loss: %8.1f MB/s\n", ours_loss);
  if (ref <= 0 || ours <= 0) {
    std::printf("ratio=nan\n");
    return 1;
  }
  std::printf("ratio=%.3f\n", ours / ref);
  return 0;
}
