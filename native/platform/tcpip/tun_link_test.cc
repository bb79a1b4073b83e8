#include "platform/tcpip/tun_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/tcpip/errors.h"
#include "platform/tcpip/stack.h"
#include "platform/tcpip/tcp_endpoint.h"
#include "platform/tcpip/tcp_listener.h"
#include "platform/tcpip/test_util.h"
#include "runtime/task.h"

namespace halvern::tcpip {
namespace {

// A packet socket pair standing in for a TUN device: one end is the link's,
// the other the "kernel" side, whose send buffer stands for the device queue.
std::pair<int, int> PacketPair(int sndbuf) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  for (int fd : sv) EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
  return {sv[0], sv[1]};
}

// Carries packets between two devices' kernel sides; towards b it stops
// reading for `pause` out of every `period`, so a's writes find its queue
// full for a while.
class StallingWire {
 public:
  StallingWire(int a, int b, Duration period, Duration pause) : a_(a), b_(b) {
    task_ = Go("stalling-wire", [this, period, pause] { Run(period, pause); });
  }
  ~StallingWire() {
    stop_ = true;
    task_.Join();
    ::close(a_);
    ::close(b_);
  }
  int stalls() const { return stalls_.load(); }

 private:
  void Run(Duration period, Duration pause) {
    std::vector<uint8_t> buf(65536);
    auto start = std::chrono::steady_clock::now();
    while (!stop_) {
      const auto since = std::chrono::steady_clock::now() - start;
      const bool stalled = since % period > period - pause;
      if (stalled && !was_stalled_) stalls_++;
      was_stalled_ = stalled;
      pollfd p[2] = {{a_, short(stalled ? 0 : POLLIN), 0}, {b_, POLLIN, 0}};
      ::poll(p, 2, 1);
      Move(a_, b_, stalled, buf);
      Move(b_, a_, false, buf);
    }
  }
  static void Move(int from, int to, bool stalled, std::vector<uint8_t>& buf) {
    if (stalled) return;
    for (int i = 0; i < 64; i++) {
      const ssize_t n = ::read(from, buf.data(), buf.size());
      if (n <= 0) return;
      // The far side reads promptly; a full queue there only waits.
      while (::write(to, buf.data(), size_t(n)) < 0 && errno == EAGAIN) std::this_thread::yield();
    }
  }

  const int a_, b_;
  std::atomic<bool> stop_{false};
  bool was_stalled_ = false;
  std::atomic<int> stalls_{0};
  Task task_;
};

struct Side {
  std::shared_ptr<Stack> stack;
  std::shared_ptr<TunLink> link;
};

Side MakeSide(int fd, IpAddress addr) {
  Side s;
  s.stack = Stack::New();
  auto l = TunLink::Adopt(fd, "test");
  EXPECT_TRUE(l.ok());
  s.link = *l;
  EXPECT_FALSE(s.stack->CreateNIC(1, s.link));
  EXPECT_FALSE(s.stack->AddAddress(1, addr, 24));
  s.stack->SetRouteTable({{IpAddress::AnyV4(), 0, 1}});
  return s;
}

// A device queue that refuses writes again and again during a transfer:
// the sender waits for room each time, loses no segment and everything
// arrives intact.
TEST(TunLinkTest, FullDeviceQueueSlowsTheSenderDownInsteadOfLosingSegments) {
  auto [a_link, a_kernel] = PacketPair(64 << 10);
  auto [b_link, b_kernel] = PacketPair(1 << 20);
  StallingWire wire(a_kernel, b_kernel, 100 * kMillisecond, 30 * kMillisecond);
  const IpAddress a4 = IpAddress::V4(10, 0, 0, 1), b4 = IpAddress::V4(10, 0, 0, 2);
  Side a = MakeSide(a_link, a4), b = MakeSide(b_link, b4);

  auto listener = b.stack->ListenTcp(IpAddress::AnyV4(), 80);
  ASSERT_TRUE(listener.ok());
  auto client = a.stack->ConnectTcp(IpAddress(), 0, b4, 80);
  ASSERT_TRUE(client.ok());
  auto server = (*listener)->Accept();
  ASSERT_TRUE(server.ok());

  constexpr size_t kBytes = 16 << 20;
  const std::vector<uint8_t> sent = testing::Pattern(kBytes);
  const auto t0 = std::chrono::steady_clock::now();
  Task writer = Go("writer", [&] {
    size_t off = 0;
    while (off < sent.size()) {
      auto w = (*client)->Write(std::span(sent).subspan(off));
      if (!w.ok()) return;
      off += *w;
    }
  });
  const std::vector<uint8_t> got = testing::ReadN(**server, kBytes);
  writer.Join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%zu MiB in %.2f s through %d stalls; %llu writes waited for room, %llu segments sent again\n",
              kBytes >> 20, secs, wire.stalls(), (unsigned long long)a.link->tx_waits(),
              (unsigned long long)a.stack->stats().tcp_retransmits.load());
  EXPECT_EQ(got, sent);
  EXPECT_GT(a.link->tx_waits(), 0u) << "the device queue never filled";
  EXPECT_EQ(a.link->tx_errors(), 0u);
  // A stall holds the ACKs back too, which may draw one tail-loss probe;
  // lost segments would be sent again by the hundred.
  EXPECT_LE(a.stack->stats().tcp_retransmits.load(), uint64_t(wire.stalls())) << "segments were lost";

  (*client)->Close();
  (*server)->Close();
  (*listener)->Close();
  for (Side* s : {&a, &b}) {
    s->stack->Close();
    s->link->Close();
  }
}

// Segment number `n` of one connection, 1000 bytes of data; every other one
// marked for the kernel to cut, which sends it through the link's writer
// task while the others may be written at once.
PacketBufferPtr NumberedSegment(uint32_t n) {
  PacketBufferPtr p = NewPacketBuffer(1000);
  std::memcpy(p->Append(1000), &n, sizeof n);
  TcpFields f;
  f.src_port = 1000;
  f.dst_port = 80;
  f.seq = SeqNum(n * 1000);
  f.flags = kTcpAck;
  PushTcpHeaders(*p, f, {}, IpAddress::V4(10, 0, 0, 1), IpAddress::V4(10, 0, 0, 2), 1, true);
  if (n % 2 == 0) p->gso_size = 500;
  return p;
}

struct NullDispatcher final : NetworkDispatcher {
  void DeliverNetworkPacket(uint16_t, const PacketBufferPtr&) override {}
};

// One connection's segments reach the device in the order it handed them
// over, whether the writer task or the sender wrote them, while the device
// queue keeps filling and draining.
TEST(TunLinkTest, SegmentsOfAConnectionKeepTheirOrderThroughTheWriterTask) {
  auto [fd, kernel] = PacketPair(16 << 10);
  auto link = TunLink::Adopt(fd, "test");
  ASSERT_TRUE(link.ok());
  NullDispatcher d;
  (*link)->Attach(&d);
  constexpr uint32_t kSegments = 20000;
  std::vector<uint32_t> got;
  Task reader = Go("kernel", [&, kernel = kernel] {
    std::vector<uint8_t> buf(2048);
    while (got.size() < kSegments) {
      pollfd p{kernel, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;  // guards against a hang only
      const ssize_t n = ::read(kernel, buf.data(), buf.size());
      if (n < 40 + 4) continue;
      uint32_t v;
      std::memcpy(&v, buf.data() + 40, sizeof v);
      got.push_back(v);
    }
  });
  for (uint32_t i = 0; i < kSegments; i++) {
    const PacketBufferPtr p = NumberedSegment(i);
    ASSERT_TRUE((*link)->WritePackets({&p, 1}).ok());
  }
  reader.Join();
  ASSERT_EQ(got.size(), kSegments);
  for (uint32_t i = 0; i < kSegments; i++) ASSERT_EQ(got[i], i) << "out of order at " << i;
  EXPECT_GT((*link)->tx_waits(), 0u) << "the device queue never filled";
  (*link)->Close();
  ::close(kernel);
}

// A sender waiting for room in the writer task's queue, behind a device that
// takes nothing, gets an error when the link closes instead of waiting on.
TEST(TunLinkTest, CloseReleasesASenderWaitingForTheWriterTask) {
  auto [fd, kernel] = PacketPair(16 << 10);
  auto link = TunLink::Adopt(fd, "test");
  ASSERT_TRUE(link.ok());
  NullDispatcher d;
  (*link)->Attach(&d);
  std::atomic<uint32_t> handed{0};
  Error err;
  Task sender = Go("sender", [&] {
    for (uint32_t i = 0;; i += 2) {
      const PacketBufferPtr p = NumberedSegment(i);
      auto r = (*link)->WritePackets({&p, 1});
      if (!r.ok()) {
        err = r.error();
        return;
      }
      handed++;
    }
  });
  // Blocked once the count stops moving: the device and the queue are full.
  for (uint32_t last = ~0u; last != handed.load();) {
    last = handed.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_GT(handed.load(), kTxQueueBytes / 1100) << "handed over less than the queue holds";
  (*link)->Close();
  sender.Join();
  EXPECT_TRUE(Is(err, ErrClosedForSend())) << err.String();
  ::close(kernel);
}

// Whoever counts tasks right after a link is attached (a test's baseline)
// sees every task the link will hold: none starts a moment later, on the
// link's own tasks, and Close ends them all. Many links, as the window
// between the two is short.
TEST(TunLinkTest, AttachReturnsWithAllOfTheLinksTasksRunning) {
  for (int i = 0; i < 50; i++) {
    auto [fd, peer] = PacketPair(64 << 10);
    const int64_t before = LiveTasks();
    Side s = MakeSide(fd, IpAddress::V4(10, 0, 0, 1));
    const int64_t attached = LiveTasks();
    ASSERT_GT(attached, before) << "the link started no task";
    // Once the reader has read a packet, whatever it would start has started.
    const uint8_t junk[20] = {0x45};
    ASSERT_EQ(::write(peer, junk, sizeof junk), ssize_t(sizeof junk));
    for (int k = 0; k < 1000 && s.link->read_packets() == 0; k++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(LiveTasks(), attached) << "link " << i << " started tasks after Attach returned";
    s.stack->Close();
    s.link->Close();
    EXPECT_EQ(LiveTasks(), before) << "link " << i;
    ::close(peer);
  }
}

}  // namespace
}  // namespace halvern::tcpip
