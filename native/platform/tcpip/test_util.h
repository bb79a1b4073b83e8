// File: platform/tcpip/test_util.h (tests only; header-only so no test code
// enters the library)
//
// Two stacks joined by an in-memory wire, on one fake clock, for tests.
// In manual mode nothing moves until `Pump`, so tests are deterministic.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcpip/memory_link.h"
#include "platform/tcpip/stack.h"
#include "platform/tcpip/tcp_endpoint.h"
#include "platform/tcpip/tcp_listener.h"
#include "platform/tcpip/tcp_packet.h"
#include "base/check.h"
#include "qvtime/fake_clock.h"

namespace halvern::tcpip::testing {

// Settings whose buffers start at their full size: a test that drives both
// stacks from one task needs a blocking Write to fit the send buffer.
inline TcpSettings FullBuffers(TcpSettings s = {}) {
  s.buf_start = std::max(s.rcv_buf_default, s.snd_buf_default);
  return s;
}

struct TwoStacks {
  // Gives stack b a clock of its own built over the shared fake clock.
  using ClockWrapper = std::function<std::shared_ptr<qvtime::Clock>(std::shared_ptr<qvtime::FakeClock>)>;
  explicit TwoStacks(TcpSettings tcp = FullBuffers(), bool manual = true, uint32_t mtu = 1500,
                     ClockWrapper b_clock = nullptr);
  ~TwoStacks();

  // Delivers everything queued in both directions.
  void Pump() { la->Pump(); }
  // Advances the clock in steps of `step`, pumping after each.
  void Run(Duration total, Duration step = 10 * kMillisecond);
  // Connects a to b:port (b listening) and returns both ends, pumping.
  std::pair<std::shared_ptr<TcpEndpoint>, std::shared_ptr<TcpEndpoint>> Connect(bool v6 = false, uint16_t port = 80);

  std::shared_ptr<qvtime::FakeClock> clock;
  std::shared_ptr<Stack> a, b;
  std::shared_ptr<MemoryLink> la, lb;
  IpAddress a4 = IpAddress::V4(10, 0, 0, 1), b4 = IpAddress::V4(10, 0, 0, 2);
  IpAddress a6 = IpAddress::Parse("fd00::1"), b6 = IpAddress::Parse("fd00::2");
  std::vector<std::shared_ptr<TcpListener>> listeners;
};

std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1);
PacketBufferPtr ForgedSyn(uint32_t i, const IpAddress& dst, uint16_t port);
std::span<const uint8_t> AsBytes(const std::string& s);
// Reads until n bytes or an error; pumps between reads when `tb` is given.
std::vector<uint8_t> ReadN(TcpEndpoint& ep, size_t n, TwoStacks* tb = nullptr);
// Returns once a Read on ep is parked waiting for data, so that a test of
// what wakes it shows the wake-up rather than a read that never blocked.
void AwaitParkedRead(TcpEndpoint& ep);



inline TwoStacks::TwoStacks(TcpSettings tcp, bool manual, uint32_t mtu, ClockWrapper b_clock)
    : clock(qvtime::FakeClock::New()) {
  MemoryLink::Options o;
  o.manual = manual;
  o.mtu = mtu;
  auto [x, y] = MemoryLink::Pair(o);
  la = x;
  lb = y;
  StackOptions so;
  so.clock = clock;
  so.tcp = tcp;
  so.seed = 1;
  a = Stack::New(so);
  so.seed = 2;
  if (b_clock) so.clock = b_clock(clock);
  b = Stack::New(so);
  for (auto [s, l, v4, v6] : {std::tuple{a, la, a4, a6}, std::tuple{b, lb, b4, b6}}) {
    HV_CHECK(!s->CreateNIC(1, l), "CreateNIC");
    HV_CHECK(!s->AddAddress(1, v4, 24), "AddAddress");
    HV_CHECK(!s->AddAddress(1, v6, 64), "AddAddress");
    s->SetRouteTable({{IpAddress::AnyV4(), 0, 1}, {IpAddress::AnyV6(), 0, 1}});
  }
}

inline TwoStacks::~TwoStacks() {
  for (auto& l : listeners) l->Close();
  a->Close();
  b->Close();
  la->Close();
  lb->Close();
}

inline void TwoStacks::Run(Duration total, Duration step) {
  for (Duration t{0}; t < total; t += step) {
    Pump();
    clock->Advance(step);
    Pump();
  }
}

inline std::pair<std::shared_ptr<TcpEndpoint>, std::shared_ptr<TcpEndpoint>> TwoStacks::Connect(bool v6, uint16_t port) {
  auto l = b->ListenTcp(v6 ? IpAddress::AnyV6() : IpAddress::AnyV4(), port);
  HV_CHECK(l.ok(), "listen");
  listeners.push_back(*l);
  auto c = a->ConnectTcp(IpAddress(), 0, v6 ? b6 : b4, port);
  HV_CHECK(c.ok(), "connect");
  Pump();
  auto s = (*l)->Accept();
  HV_CHECK(s.ok(), "accept");
  return {*c, *s};
}

inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

inline std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::vector<uint8_t> ReadN(TcpEndpoint& ep, size_t n, TwoStacks* tb) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(65536);
  while (out.size() < n) {
    if (tb != nullptr) {
      tb->Pump();
      if ((ep.Readiness() & WaitQueue::kReadable) == 0) {
        tb->clock->Advance(10 * kMillisecond);
        continue;
      }
    }
    auto r = ep.Read(buf);
    if (!r.ok()) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
  }
  return out;
}

// SYN number i as a real client sends it, from an address in 10.9.0.0/16
// that never answers.
inline PacketBufferPtr ForgedSyn(uint32_t i, const IpAddress& dst, uint16_t port) {
  TcpOptionValues o;
  o.mss = 1460;
  o.window_scale = 7;
  o.sack_permitted = true;
  o.has_timestamps = true;
  o.ts_val = i;
  uint8_t opts[kTcpMaxOptionsSize];
  const size_t olen = WriteTcpOptions(o, opts);
  TcpFields f;
  f.src_port = static_cast<uint16_t>(1024 + i % 60000);
  f.dst_port = port;
  f.seq = SeqNum(i * 2654435761u);
  f.flags = kTcpSyn;
  f.window = 65535;
  PacketBufferPtr p = NewPacketBuffer(0);
  const IpAddress src = IpAddress::V4(10, 9, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i));
  PushTcpHeaders(*p, f, {opts, olen}, src, dst, static_cast<uint16_t>(i));
  return p;
}

inline void AwaitParkedRead(TcpEndpoint& ep) {
  while (ep.Info().parked_reads == 0) std::this_thread::yield();
}

}  // namespace halvern::tcpip::testing
