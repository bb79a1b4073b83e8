// The kernel as the peer: in a network namespace of the test's own, a TUN
// device carries 100.100.100.100 and fd7a:115c:a1e0::53 to a responder that
// answers echo requests with ToResponse and Generate, so ping and ping -6
// get replies; and a TCP SYN whose addresses were rewritten with the
// incremental checksum patch gets an answer, which the kernel sends only for
// a segment whose checksum it verified. No packet leaves the namespace.
//
// Needs root, /dev/net/tun, ip and ping; skips without them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/inetsum/inetsum.h"
#include "net/packet/byteorder.h"
#include "net/packet/checksum/checksum.h"
#include "net/packet/packet.h"
#include "platform/nstest/nstest.h"

namespace halvern::packet {
namespace {

using netip::Addr;
using netip::MustParseAddr;
using Bytes = std::vector<uint8_t>;

constexpr char kTun[] = "pkt0";
const Addr kLocal4 = MustParseAddr("100.64.0.1");
const Addr kLocal6 = MustParseAddr("fd7a:115c:a1e0::1");
const Addr kRemote4 = MustParseAddr("100.100.100.100");
const Addr kRemote6 = MustParseAddr("fd7a:115c:a1e0::53");

class TunInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = nstest::Unavailable({"ping"}); !why.empty()) GTEST_SKIP() << why;
    // This process (and what it starts) moves into a namespace of its own.
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot create a network namespace: " << strerror(errno);

    tun_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tun_, 0) << strerror(errno);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, kTun, IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(tun_, TUNSETIFF, &ifr), 0) << strerror(errno);
    stop_ = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(stop_, 0);

    for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "set", kTun, "up"},
             {"ip", "addr", "add", "100.64.0.1/32", "dev", kTun},
             {"ip", "-6", "addr", "add", "fd7a:115c:a1e0::1/128", "dev", kTun, "nodad"},
             {"ip", "route", "add", "100.100.100.100/32", "dev", kTun},
             {"ip", "-6", "route", "add", "fd7a:115c:a1e0::53/128", "dev", kTun},
         }) {
      ASSERT_FALSE(nstest::Run(cmd));
    }
    reader_ = std::thread([this] { Respond(); });
  }

  void TearDown() override {
    if (reader_.joinable()) {
      const uint64_t one = 1;
      ASSERT_EQ(write(stop_, &one, sizeof one), ssize_t(sizeof one));
      reader_.join();
    }
    if (tun_ >= 0) close(tun_);
    if (stop_ >= 0) close(stop_);
  }

  // Answers echo requests to the remote addresses; keeps TCP segments the
  // kernel sends for the test to inspect.
  void Respond() {
    Bytes buf(65535);
    Parsed p;
    for (;;) {
      pollfd fds[2] = {{tun_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      const ssize_t n = read(tun_, buf.data(), buf.size());
      if (n <= 0) continue;
      p.Decode(std::span<uint8_t>(buf.data(), size_t(n)));
      if (p.IsEchoRequest() && (p.Dst.addr() == kRemote4 || p.Dst.addr() == kRemote6)) {
        Result<Bytes> reply = Bytes();
        if (p.IPVersion == 4) {
          ICMP4Header h = p.ICMP4Header();
          h.ToResponse();
          reply = Generate(h, p.Payload());
        } else {
          ICMP6Header h = p.ICMP6Header();
          h.ToResponse();
          reply = Generate(h, p.Payload());
        }
        // Counted before the write: ping may read the reply and exit before
        // a count after it, and the test would see one too few.
        if (!reply.ok()) continue;
        std::atomic<int>& replies = p.IPVersion == 4 ? replies4_ : replies6_;
        ++replies;
        if (write(tun_, reply->data(), reply->size()) != ssize_t(reply->size())) --replies;
        continue;
      }
      if (p.IPProto == ipproto::kTCP) {
        std::lock_guard<std::mutex> l(mu_);
        tcp_.emplace_back(buf.begin(), buf.begin() + n);
        cv_.notify_all();
      }
    }
  }

  // Waits (bounded, so a dropped segment fails rather than hangs) for a TCP
  // segment matching `pred`.
  template <typename Pred>
  bool WaitTCP(Pred pred) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] {
      for (Bytes& seg : tcp_) {
        Parsed p;
        p.Decode(seg);
        if (pred(p)) return true;
      }
      return false;
    });
  }

  // A SYN from src:sport to dst:dport with seq `seq` and a valid checksum.
  static Bytes SYN(const Addr& src, uint16_t sport, const Addr& dst, uint16_t dport, uint32_t seq) {
    Bytes tcp(20, 0);
    PutBE16(&tcp[0], sport);
    PutBE16(&tcp[2], dport);
    PutBE32(&tcp[4], seq);
    tcp[12] = 0x50;
    tcp[13] = kTCPSyn;
    PutBE16(&tcp[14], 65535);
    Result<Bytes> r = src.Is4() ? Generate(IP4Header(ipproto::kTCP, 1, src, dst), tcp)
                                : Generate(IP6Header(ipproto::kTCP, 1, src, dst), tcp);
    Bytes pkt = *r;
    // The TCP checksum over the pseudo-header, built here from scratch.
    inetsum::Checksum c;
    if (src.Is4()) {
      c.Add(src.As4()).Add(dst.As4());
    } else {
      c.Add(src.As16()).Add(dst.As16());
    }
    c.AddU32(static_cast<uint32_t>(tcp.size())).AddU32(ipproto::kTCP).Add(tcp);
    PutBE16(&pkt[pkt.size() - tcp.size() + 16], c.Finish());
    return pkt;
  }

  // Sends a SYN built for other addresses, rewritten to remote > local with
  // the incremental patch, and waits for the kernel's SYN-ACK or RST.
  void ExpectKernelAnswersRewrittenSYN(const Addr& orig_src, const Addr& orig_dst, const Addr& remote,
                                       const Addr& local, uint16_t port) {
    constexpr uint16_t kSport = 40000;
    constexpr uint32_t kSeq = 0x01020304;
    Bytes syn = SYN(orig_src, kSport, orig_dst, port, kSeq);
    Parsed p;
    p.Decode(syn);
    ASSERT_TRUE(p.IsTCPSyn());
    checksum::UpdateSrcAddr(&p, remote);
    checksum::UpdateDstAddr(&p, local);
    ASSERT_EQ(write(tun_, syn.data(), syn.size()), ssize_t(syn.size())) << strerror(errno);
    EXPECT_TRUE(WaitTCP([&](const Parsed& r) {
      const uint8_t* t = r.Transport().data();
      return r.Src == netip::AddrPort(local, port) && r.Dst == netip::AddrPort(remote, kSport) &&
             (r.TCPFlags & kTCPAck) && (r.TCPFlags & (kTCPSyn | kTCPRst)) && BE32(t + 8) == kSeq + 1;
    })) << "the kernel did not answer the rewritten SYN: its checksum must be wrong";
  }

  int tun_ = -1;
  int stop_ = -1;
  std::thread reader_;
  std::atomic<int> replies4_{0}, replies6_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> tcp_;
};

TEST_F(TunInteropTest, KernelPingGetsEchoReplies) {
  EXPECT_FALSE(nstest::Run({"ping", "-c", "3", "-i", "0.2", "-W", "5", "100.100.100.100"}));
  EXPECT_GE(replies4_.load(), 3);
  EXPECT_FALSE(nstest::Run({"ping", "-6", "-c", "3", "-i", "0.2", "-W", "5", "fd7a:115c:a1e0::53"}));
  EXPECT_GE(replies6_.load(), 3);
}

TEST_F(TunInteropTest, KernelAcceptsRewrittenSYN) {
  // A listener answers SYN-ACK on IPv4; the closed port answers RST on IPv6.
  const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(8080);
  sa.sin_addr.s_addr = htonl(0x64400001);  // 100.64.0.1
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
  ASSERT_EQ(listen(ls, 4), 0);

  ExpectKernelAnswersRewrittenSYN(MustParseAddr("10.1.2.3"), MustParseAddr("192.0.2.200"), kRemote4, kLocal4, 8080);
  ExpectKernelAnswersRewrittenSYN(MustParseAddr("2001:db8::1"), MustParseAddr("2001:db8:ffff::2"), kRemote6, kLocal6,
                                  9);
  close(ls);
}

}  // namespace
}  // namespace halvern::packet
