#include <gtest/gtest.h>

#include <thread>

#include "net/netio/socket.h"
#include "platform/tcpip/interop_test_util.h"
#include "wgengine/netstack/netstack_test_util.h"

namespace halvern::netstack {
namespace {

using tcpip::interop::NetnsPeer;

// The TUN's checksum offload leaves the kernel's TCP and UDP checksums
// partial; WireGuard would carry complete ones, which the glue verifies.
void FillTransportChecksum(std::vector<uint8_t>& b) {
  if (b.size() < 20 || (b[0] >> 4) != 4) return;
  const size_t ihl = size_t{b[0] & 0xfu} * 4;
  const uint8_t proto = b[9];
  const size_t total = size_t{b[2]} << 8 | b[3];
  if (total > b.size() || ihl >= total || (proto != tcpip::kProtoTCP && proto != tcpip::kProtoUDP)) return;
  const size_t off = ihl + (proto == tcpip::kProtoTCP ? 16 : 6);
  if (off + 2 > total) return;
  b[off] = b[off + 1] = 0;
  const uint32_t len = static_cast<uint32_t>(total - ihl);
  uint32_t sum = tcpip::PseudoHeaderSum(tcpip::IpAddress::V4(&b[12]), tcpip::IpAddress::V4(&b[16]), proto, len);
  for (size_t i = ihl; i < total; i += 2) sum += uint32_t(b[i]) << 8 | (i + 1 < total ? b[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t ck = static_cast<uint16_t>(~sum);
  if (ck == 0 && proto == tcpip::kProtoUDP) ck = 0xffff;
  b[off] = uint8_t(ck >> 8), b[off + 1] = uint8_t(ck);
}

// What the kernel of namespace "peer" sends through its TUN enters the
// wrapper's inbound hook, as if WireGuard had decrypted it.
class KernelSide final : public tcpip::NetworkDispatcher {
 public:
  explicit KernelSide(nstest::Harness* h) : h_(h) {}
  void DeliverNetworkPacket(uint16_t, const tcpip::PacketBufferPtr& pkt) override {
    std::vector<uint8_t> b(pkt->bytes().begin(), pkt->bytes().end());
    FillTransportChecksum(b);
    packet::Parsed p;
    p.Decode(b);
    const filter::Response v = h_->In(p);
    delivered++;
    if (v == filter::Response::kAccept) accepted++;
  }
  std::atomic<int> delivered{0}, accepted{0};

 private:
  nstest::Harness* h_;
};

class NetstackInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = tcpip::interop::SkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    peer_ = std::make_unique<NetnsPeer>(nullptr, 1280);
    ASSERT_TRUE(peer_->ok()) << peer_->error();
    // The kernel is the mesh peer 100.64.0.9 and reaches the mesh through the TUN.
    const std::string dev = TunName();
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "-n", peer_->ns(), "addr", "add", "100.64.0.9/32", "dev", dev},
             {"ip", "-n", peer_->ns(), "route", "add", "100.64.0.0/10", "dev", dev, "src", "100.64.0.9"}}) {
      ASSERT_EQ(tcpip::interop::Run(cmd), 0) << cmd[3];
    }
    auto tun = peer_->tun;
    nstest::HarnessOptions o;
    o.with_peer = false;
    o.mesh_sink = [tun](std::span<const uint8_t> b) {
      (void)tun->WritePackets(std::vector<tcpip::PacketBufferPtr>{tcpip::NewPacketBufferFrom(b)});
    };
    h_ = std::make_unique<nstest::Harness>(o);
    kernel_ = std::make_unique<KernelSide>(h_.get());
  }
  void TearDown() override {
    if (peer_ && peer_->tun) peer_->tun->Attach(nullptr);
    h_.reset();
    peer_.reset();
  }
  std::string TunName() {
    // The namespace holds lo and the TUN only.
    const std::string out = peer_->tmp() + "/links";
    (void)tcpip::interop::Run({"ip", "-n", peer_->ns(), "-o", "link", "show"}, "", out);
    const std::string text = tcpip::interop::ReadFile(out);
    for (size_t at = 0; (at = text.find(": ", at)) != std::string::npos;) {
      const size_t end = text.find_first_of(":@", at + 2);
      const std::string name = text.substr(at + 2, end - at - 2);
      if (name != "lo") return name;
      at = text.find('\n', at);
      if (at == std::string::npos) break;
    }
    return "";
  }
  void StartGlue() {
    h_->SetSelf();
    h_->Start(nullptr);
    peer_->tun->Attach(kernel_.get());
  }

  std::unique_ptr<NetnsPeer> peer_;
  std::unique_ptr<nstest::Harness> h_;
  std::unique_ptr<KernelSide> kernel_;
};

TEST_F(NetstackInterop, CurlReachesAllowedLoopbackPortOnly) {
  // A free loopback port for the HTTP server.
  uint16_t port = 0;
  {
    auto l = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(l.ok());
    port = (*l)->LocalAddr().ip.port();
  }
  const std::string dir = peer_->tmp() + "/www";
  ASSERT_EQ(tcpip::interop::Run({"mkdir", "-p", dir}), 0);
  {
    std::ofstream f(dir + "/hello.txt");
    f << "hello from loopback\n";
  }
  halvern::nstest::Process server = tcpip::interop::Spawn(
      {"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", dir});
  const Time give_up = Time::Now().Add(30 * kSecond);
  while (!netio::DialTCP(Background(), netip::AddrPort(netip::MustParseAddr("127.0.0.1"), port)).ok()) {
    ASSERT_TRUE(Time::Now().Before(give_up)) << "http.server did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  h_->ns->loopback_forward_ports = {port};
  StartGlue();

  const std::string out = peer_->tmp() + "/body";
  EXPECT_EQ(tcpip::interop::Run(peer_->In({"curl", "-sS", "--max-time", "30", "-o", out,
                                           "http://100.64.0.5:" + std::to_string(port) + "/hello.txt"})),
            0);
  EXPECT_EQ(tcpip::interop::ReadFile(out), "hello from loopback\n")
      << "from kernel " << kernel_->delivered << " (passed " << kernel_->accepted << "), to kernel "
      << h_->mesh_out << ", tun " << TunName() << "\n"
      << h_->logs.All();

  // Another loopback port of this host is not reachable from the mesh.
  EXPECT_NE(tcpip::interop::Run(peer_->In({"curl", "-sS", "--max-time", "30", "-o", "/dev/null",
                                           "http://100.64.0.5:" + std::to_string(port + 1) + "/"})),
            0);
}

}  // namespace
}  // namespace halvern::netstack
