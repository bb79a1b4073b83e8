// The UDP bind on the host's loopback, fed by plain sockets of both families.
#include "platform/wireguard/udp_bind.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/netio/fd.h"

namespace halvern::wireguard {
namespace {

constexpr size_t kSlotBytes = 65536;

// A blocking socket on the loopback address `ip`: its descriptor (-1 when the
// host lacks that family) and its address in *at.
int LoopbackSocket(const char* ip, netip::AddrPort* at) {
  netip::AddrPort ap(netip::MustParseAddr(ip), 0);
  int fd = socket(ap.addr().Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss;
  socklen_t len = netio::ToSockaddr(ap, &ss);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *at = netio::FromSockaddr(ss);
  return fd;
}

// The scheduler state of one of our threads ('R', 'S', ...).
char ThreadState(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// One sender per family (v6 skips the test where the host has no IPv6), and
// the bind they send to.
class UdpBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    v4_ = LoopbackSocket("127.0.0.1", &from4_);
    v6_ = LoopbackSocket("::1", &from6_);
    ASSERT_GE(v4_, 0);
    if (v6_ < 0) GTEST_SKIP() << "no IPv6 loopback";
    auto opened = bind_.Open(0);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    port_ = opened->port;
    receive_ = opened->receive.at(0);
    storage_.resize(128 * kSlotBytes);
    // A fault that leaves a Receive waiting for good would hang the test:
    // closing the bind makes that Receive fail instead.
    watchdog_ = std::thread([this, done = done_.get_future()] {
      if (done.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) bind_.Close();
    });
  }
  void TearDown() override {
    done_.set_value();
    if (watchdog_.joinable()) watchdog_.join();
    bind_.Close();
    for (int fd : {v4_, v6_}) {
      if (fd >= 0) close(fd);
    }
  }

  int Sender(bool six) const { return six ? v6_ : v4_; }
  netip::AddrPort From(bool six) const { return six ? from6_ : from4_; }

  void Send(bool six, const std::string& msg) {
    netip::AddrPort to(netip::MustParseAddr(six ? "::1" : "127.0.0.1"), port_);
    sockaddr_storage ss;
    socklen_t len = netio::ToSockaddr(to, &ss);
    ASSERT_EQ(sendto(Sender(six), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
              ssize_t(msg.size()));
  }

  // One Receive into `slots` fresh slots: the datagrams with their sources.
  Result<std::vector<std::pair<netip::AddrPort, std::string>>> ReceiveOnce(size_t slots) {
    std::vector<RecvPacket> pkts(slots);
    for (size_t i = 0; i < slots; i++) pkts[i] = RecvPacket{storage_.data() + i * kSlotBytes, kSlotBytes};
    HV_ASSIGN_OR_RETURN(size_t n, receive_(pkts));
    std::vector<std::pair<netip::AddrPort, std::string>> got;
    for (size_t i = 0; i < n; i++) {
      if (pkts[i].size == 0) continue;
      const char* p = reinterpret_cast<const char*>(pkts[i].data + pkts[i].offset);
      got.emplace_back(pkts[i].endpoint->DstAddrPort(), std::string(p, pkts[i].size));
    }
    return got;
  }

  // A Receive on another thread, once it is asleep in the bind (or has
  // returned without sleeping); its thread in *thread, so a test can
  // interrupt it.
  std::future<Result<std::vector<std::pair<netip::AddrPort, std::string>>>> SleepingReceive(pthread_t* thread) {
    std::atomic<pid_t> tid{0};
    auto woken = std::async(std::launch::async, [this, &tid, thread] {
      *thread = pthread_self();
      tid = gettid();
      return ReceiveOnce(128);
    });
    while (tid == 0 || ThreadState(tid) != 'S') {
      if (woken.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
      std::this_thread::yield();
    }
    return woken;
  }

  UdpBind bind_;
  uint16_t port_ = 0;
  ReceiveFunc receive_;
  int v4_ = -1, v6_ = -1;
  netip::AddrPort from4_, from6_;
  std::vector<uint8_t> storage_;
  std::promise<void> done_;
  std::thread watchdog_;
};

// Both sockets full at once: every datagram comes out, each family in order
// and from its sender, and neither waits behind the other. With one slot each
// read fills all its room; with 128 the bind takes two datagrams per read.
TEST_F(UdpBindTest, BothFamiliesAtOnceAreServedInTurn) {
  constexpr int kEach = 64;
  for (size_t slots : {size_t(1), size_t(128)}) {
    SCOPED_TRACE("slots " + std::to_string(slots));
    for (int i = 0; i < kEach; i++) {
      for (bool six : {false, true}) Send(six, (six ? "6:" : "4:") + std::to_string(i));
    }
    int next[2] = {0, 0};
    while (next[0] < kEach || next[1] < kEach) {
      auto got = ReceiveOnce(slots);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      for (const auto& [from, msg] : *got) {
        bool six = from == From(true);
        ASSERT_TRUE(six || from == From(false)) << from.String();
        EXPECT_EQ(msg, (six ? "6:" : "4:") + std::to_string(next[six]++));
      }
      if (next[0] < kEach && next[1] < kEach) {
        ASSERT_LE(std::abs(next[0] - next[1]), 2) << "one family waits behind the other";
      }
    }
    EXPECT_EQ(next[0], kEach);
    EXPECT_EQ(next[1], kEach);
  }
}

// A Receive that found a socket empty waits on both: whichever family the
// last datagram came from, a datagram on either socket wakes it, and so does
// Close.
TEST_F(UdpBindTest, BlockedReceiveWakes) {
  enum class Wake { kIpv4, kIpv6, kClose };
  struct Case {
    const char* name;
    bool last_six;
    Wake wake;
  } cases[] = {
      {"IPv4 after IPv6", true, Wake::kIpv4},
      {"IPv6 after IPv4", false, Wake::kIpv6},
      {"Close", false, Wake::kClose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Send(c.last_six, "before");
    auto before = ReceiveOnce(128);
    ASSERT_TRUE(before.ok()) << before.error().Message();
    ASSERT_EQ(before->size(), 1u);

    pthread_t thread;
    auto woken = SleepingReceive(&thread);
    ASSERT_NE(woken.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "Receive did not block";
    if (c.wake == Wake::kClose) {
      bind_.Close();
    } else {
      Send(c.wake == Wake::kIpv6, "wake");
    }
    auto got = woken.get();
    if (c.wake == Wake::kClose) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), "bind closed");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ((*got)[0].first, From(c.wake == Wake::kIpv6));
      EXPECT_EQ((*got)[0].second, "wake");
    }
  }
}

// Close wakes a sleeping Receive even when the Receive runs only after Close
// has returned and let go of everything it holds: over many rounds the woken
// task is often late. Should it stay asleep, a signal ends its wait so the
// test fails instead of hanging.
TEST_F(UdpBindTest, CloseWakesASleepingReceiveThatRunsLate) {
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigaction(SIGUSR1, &sa, nullptr);
  for (int round = 0; round < 100; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      auto opened = bind_.Open(0);
      ASSERT_TRUE(opened.ok()) << opened.error().Message();
      receive_ = opened->receive.at(0);
    }
    pthread_t thread;
    auto woken = SleepingReceive(&thread);
    bind_.Close();
    if (woken.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      ADD_FAILURE() << "Receive still asleep after Close";
      while (woken.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout) pthread_kill(thread, SIGUSR1);
      return;
    }
    auto got = woken.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "bind closed");
  }
}

// Where IPv6 cannot be had on the port (here another socket holds it), the
// bind serves IPv4 alone: it receives, refuses IPv6 destinations with an
// error, and Close still wakes a sleeping Receive.
TEST_F(UdpBindTest, IPv4AloneWhenTheIPv6PortIsTaken) {
  bind_.Close();
  // The holder takes a port the kernel picks, so no parallel test can take
  // it first; only the IPv4 side of that port can be in use elsewhere, and
  // then another round picks another.
  int holder = -1;
  Result<BindOpened> opened = Error::New("never opened");
  for (int round = 0; round < 20 && !opened.ok(); round++) {
    if (holder >= 0) close(holder);
    holder = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ASSERT_EQ(setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one), 0);
    sockaddr_storage ss;
    socklen_t len = netio::ToSockaddr(netip::AddrPort(netip::MustParseAddr("::"), 0), &ss);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&ss), len), 0);
    len = sizeof ss;
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    port_ = netio::FromSockaddr(ss).port();
    opened = bind_.Open(port_);
  }
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  receive_ = opened->receive.at(0);

  Send(false, "over IPv4");
  auto got = ReceiveOnce(8);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(0), std::make_pair(From(false), std::string("over IPv4")));

  auto ep = bind_.ParseEndpoint(From(true).String());
  ASSERT_TRUE(ep.ok());
  uint8_t byte = 0;
  const std::span<const uint8_t> bufs[] = {std::span<const uint8_t>(&byte, 1)};
  EXPECT_EQ(bind_.Send(bufs, **ep, 0).Message(), "no IPv6 socket");

  pthread_t thread;
  auto woken = SleepingReceive(&thread);
  bind_.Close();
  auto after = woken.get();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Message(), "bind closed");
  close(holder);
}

// Under the flood filter the kernel drops messages of the filtered kinds
// from sources it does not keep, all but about one in the sample, before the
// bind reads them; the other kinds pass, and so does everything from a kept
// source.
TEST_F(UdpBindTest, FloodFilterDropsUnknownSourcesBeforeTheyAreRead) {
  constexpr int kEach = 400;
  const std::string initiation = std::string(1, char(kMessageInitiationType)) + std::string(147, '\0');
  const std::string data = std::string(1, char(kMessageTransportType)) + std::string(47, '\0');
  const std::string end = std::string(1, char(kMessageCookieReplyType)) + "end";
  constexpr int kSampled = kEach / 4;  // at most, of kEach with a one in 16 draw
  for (bool six : {false, true}) {
    SCOPED_TRACE(six ? "IPv6" : "IPv4");
    struct Case {
      const char* name;
      std::optional<FloodFilter> filter;
      int min_initiations, max_initiations, min_data, max_data;
    };
    const std::vector<netip::Addr> sender = {From(six).addr()};
    for (const Case& c : {
             Case{"initiations, keeping none", FloodFilter{{}, 16, true, false}, 1, kSampled, kEach, kEach},
             Case{"data, keeping none", FloodFilter{{}, 16, false, true}, kEach, kEach, 1, kSampled},
             Case{"both, keeping none", FloodFilter{{}, 16, true, true}, 1, kSampled, 1, kSampled},
             Case{"both, keeping the sender", FloodFilter{sender, 16, true, true}, kEach, kEach, kEach, kEach},
             // Each kind draws with its own sample: about 1.6 of kEach data
             // messages pass one in 256, where one in 16 would pass 25.
             Case{"both, data sampled sparser", FloodFilter{{}, 16, true, true, 256}, 1, kSampled, 0, kEach / 40},
             Case{"off", std::nullopt, kEach, kEach, kEach, kEach}}) {
      SCOPED_TRACE(c.name);
      bind_.FilterFloods(c.filter);
      for (int i = 0; i < kEach; i++) {
        Send(six, initiation);
        Send(six, data);
      }
      Send(six, end);
      int initiations = 0, datas = 0;
      for (bool done = false; !done;) {
        auto got = ReceiveOnce(128);
        ASSERT_TRUE(got.ok()) << got.error().Message();
        for (const auto& [from, msg] : *got) {
          initiations += msg == initiation;
          datas += msg == data;
          done = done || msg == end;
        }
      }
      EXPECT_GE(initiations, c.min_initiations);
      EXPECT_LE(initiations, c.max_initiations);
      EXPECT_GE(datas, c.min_data);
      EXPECT_LE(datas, c.max_data);
      std::printf("%s, filter %s: %d initiations and %d data messages of %d each read\n", six ? "IPv6" : "IPv4",
                  c.name, initiations, datas, kEach);
    }
  }
}

// Under the garbage filter the kernel drops datagrams that start with no
// message type of ours, from any source, all but about one in the sample;
// every message of ours passes, and so do they all once the filter is off.
TEST_F(UdpBindTest, GarbageFilterDropsWhatIsNoMessageBeforeItIsRead) {
  constexpr int kEach = 400;
  const std::string garbage[] = {std::string(100, '\xa7'), std::string(1, char(kMessageTransportType)) + "\x01\0\0",
                                 std::string(1, char(kMessageInitiationType))};  // too short to hold a type
  const std::string ours[] = {std::string(1, char(kMessageInitiationType)) + std::string(147, '\0'),
                              std::string(1, char(kMessageTransportType)) + std::string(47, '\0')};
  const std::string end = std::string(1, char(kMessageCookieReplyType)) + std::string(63, '\0');
  for (bool six : {false, true}) {
    SCOPED_TRACE(six ? "IPv6" : "IPv4");
    for (bool on : {true, false}) {
      SCOPED_TRACE(on ? "filter on" : "filter off");
      FloodFilter f{.initiations = false};
      f.garbage = true;
      bind_.FilterFloods(on ? std::optional(f) : std::nullopt);
      for (int i = 0; i < kEach; i++) {
        for (const auto& m : garbage) Send(six, m);
        for (const auto& m : ours) Send(six, m);
      }
      Send(six, end);
      int junk = 0, messages = 0;
      for (bool done = false; !done;) {
        auto got = ReceiveOnce(128);
        ASSERT_TRUE(got.ok()) << got.error().Message();
        for (const auto& [from, msg] : *got) {
          done = done || msg == end;
          messages += msg == ours[0] || msg == ours[1];
          junk += msg == garbage[0] || msg == garbage[1] || msg == garbage[2];
        }
      }
      EXPECT_EQ(messages, 2 * kEach);
      if (on) {
        EXPECT_LE(junk, 3 * kEach / 32);  // about 9 of 1200 pass one in 128
      } else {
        EXPECT_EQ(junk, 3 * kEach);
      }
    }
  }
}

}  // namespace
}  // namespace halvern::wireguard
