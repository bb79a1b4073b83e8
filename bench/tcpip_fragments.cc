// The stack's packet rate with and without a flood of 10,000 unfinished IPv4
// fragments a second. The packets are ICMP echo requests fed in as if a link
// had received them and answered through an in-memory link; under the flood,
// the same task also feeds the fragments that fall due by the wall clock
// (first fragments from 4,096 sources that never complete), after a prelude
// that leaves the reassembly queue as a sustained flood would: full. One
// task does both, as a link worker would.
//
// Prints both rates; the last line is "ratio=<with/without>".
#include <chrono>
#include <cstdio>
#include <vector>

#include "net/inetsum/inetsum.h"
#include "platform/tcpip/memory_link.h"
#include "platform/tcpip/stack.h"
#include "platform/tcpip/wire.h"

namespace halvern::tcpip {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kMeasure = std::chrono::seconds(3);
constexpr double kFloodPerSecond = 10000;
constexpr uint32_t kFloodSources = 4096;
const uint8_t kOurs[4] = {10, 0, 0, 2};

PacketBufferPtr Ipv4(const uint8_t src[4], uint8_t proto, uint16_t id, bool more_fragments,
                     std::vector<uint8_t> payload) {
  std::vector<uint8_t> b(20);
  b[0] = 0x45;
  StoreBe16(&b[2], static_cast<uint16_t>(20 + payload.size()));
  StoreBe16(&b[4], id);
  StoreBe16(&b[6], more_fragments ? kIpv4FlagMoreFragments : 0);
  b[8] = 64;
  b[9] = proto;
  std::copy(src, src + 4, &b[12]);
  std::copy(kOurs, kOurs + 4, &b[16]);
  StoreBe16(&b[10], static_cast<uint16_t>(~inetsum::Sum({b.data(), 20})));
  b.insert(b.end(), payload.begin(), payload.end());
  return NewPacketBufferFrom(b);
}

PacketBufferPtr EchoRequest() {
  std::vector<uint8_t> icmp(64, 0x61);
  icmp[0] = kIcmpv4EchoRequest;
  icmp[1] = icmp[2] = icmp[3] = 0;
  StoreBe16(&icmp[4], 1);
  StoreBe16(&icmp[6], 1);
  StoreBe16(&icmp[2], static_cast<uint16_t>(~inetsum::Sum(icmp)));
  const uint8_t src[4] = {10, 0, 0, 1};
  return Ipv4(src, kProtoICMPv4, 1, false, icmp);
}

// The n-th flood fragment: the first 16 bytes of a UDP datagram whose rest
// never comes.
PacketBufferPtr FloodFragment(uint64_t n) {
  const uint32_t s = static_cast<uint32_t>(n % kFloodSources);
  const uint8_t src[4] = {10, 1, static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)};
  return Ipv4(src, kProtoUDP, static_cast<uint16_t>(n / kFloodSources), true, std::vector<uint8_t>(16, 0x62));
}

struct Feed {
  Stack& stack;
  uint64_t fragments = 0;
  void Fragments(uint64_t upto) {
    for (; fragments < upto; ++fragments) stack.InjectInbound(1, FloodFragment(fragments));
  }
};

// Echo requests a second over kMeasure; with `flood`, fragments are fed at
// the flood's pace in between.
double Rate(Feed& feed, bool flood) {
  const PacketBufferPtr echo = EchoRequest();
  const auto start = Clock::now();
  const uint64_t base = feed.fragments;
  uint64_t n = 0;
  for (auto now = start; now - start < kMeasure; now = Clock::now()) {
    for (int i = 0; i < 64; ++i) feed.stack.InjectInbound(1, echo);
    n += 64;
    if (flood) {
      const double due = std::chrono::duration<double>(now - start).count() * kFloodPerSecond;
      feed.Fragments(base + static_cast<uint64_t>(due));
    }
  }
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace
}  // namespace halvern::tcpip

int main() {
  using namespace halvern::tcpip;
  auto stack = Stack::New({});
  auto [ours, peer] = MemoryLink::Pair({.manual = true});
  if (halvern::Error e = stack->CreateNIC(1, ours)) {
    std::printf("%s\nratio=nan\n", e.Message().c_str());
    return 1;
  }
  (void)stack->AddAddress(1, IpAddress::V4(10, 0, 0, 2), 8);
  stack->SetRouteTable({{IpAddress::AnyV4(), 0, 1}});
  Feed feed{*stack};

  const double without = Rate(feed, false);
  // What the reassembly timeout's worth of flood leaves behind.
  const StackOptions defaults;
  feed.Fragments(static_cast<uint64_t>(kFloodPerSecond * std::chrono::duration<double>(defaults.reassembly.timeout).count()));
  const double with = Rate(feed, true);
  const auto& st = stack->stats();
  std::printf("without a flood:                   %10.0f packets/s\n", without);
  std::printf("with 10,000 fragments/s unfinished: %10.0f packets/s (%llu fragments fed, %llu datagrams pending, %llu bytes)\n",
              with, static_cast<unsigned long long>(feed.fragments),
              static_cast<unsigned long long>(st.reassembly_pending.load()),
              static_cast<unsigned long long>(st.reassembly_bytes.load()));
  const bool answered = st.icmp_echo_replies.load() > 0;
  stack->Close();
  if (!answered || without <= 0) {
    std::printf("no echo request was answered\nratio=nan\n");
    return 1;
  }
  std::printf("ratio=%.3f\n", with / without);
  return 0;
}
