// Feeds arbitrary bytes to a stack as received IP packets: header parsing,
// fragment reassembly, TCP options and segment processing, UDP and ICMP.
// Between packets the input may move the stack's clock, so that
// retransmission, reassembly and connection timeouts run too.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/fuzzing/max_len.h"
#include "platform/tcpip/memory_link.h"
#include "platform/tcpip/stack.h"
#include "platform/tcpip/tcp_listener.h"
#include "platform/tcpip/tcp_options.h"
#include "platform/tcpip/udp_endpoint.h"
#include "qvtime/fake_clock.h"

namespace {

using namespace halvern::tcpip;

struct Env {
  Env() {
    MemoryLink::Options o;
    o.manual = true;
    auto [a, b] = MemoryLink::Pair(o);
    link = a;
    peer = b;
    StackOptions so;
    so.clock = clock;
    so.seed = 1;
    stack = Stack::New(so);
    (void)stack->CreateNIC(1, link);
    (void)stack->AddAddress(1, IpAddress::V4(10, 0, 0, 1), 24);
    (void)stack->AddAddress(1, IpAddress::Parse("fd00::1"), 64);
    stack->SetRouteTable({{IpAddress::AnyV4(), 0, 1}, {IpAddress::AnyV6(), 0, 1}});
    listener4 = *stack->ListenTcp(IpAddress::AnyV4(), 80, 16);
    listener6 = *stack->ListenTcp(IpAddress::AnyV6(), 80, 16);
    udp = *stack->NewUdpEndpoint(false);
    (void)udp->Bind(IpAddress(), 53);
  }
  std::shared_ptr<halvern::qvtime::FakeClock> clock = halvern::qvtime::FakeClock::New();
  std::shared_ptr<MemoryLink> link, peer;
  std::shared_ptr<Stack> stack;
  std::shared_ptr<TcpListener> listener4, listener6;
  std::shared_ptr<UdpEndpoint> udp;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Room for a packet of the largest IP size and a few more around it.
  halvern::fuzzing::DefaultMaxLen(argc, argv, 2 * 65536);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = new Env();
  FuzzedDataProvider in(data, size);
  while (in.remaining_bytes() > 0) {
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
      // Up to about four minutes: past retransmissions and reassembly timeouts.
      env->clock->Advance(halvern::kMillisecond * (int64_t{1} << in.ConsumeIntegralInRange(0, 18)));
    } else {
      // Whether checksums are trusted, so that the fuzzer also reaches code
      // behind them.
      const bool trusted = in.ConsumeBool();
      std::vector<uint8_t> pkt = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 65535));
      if (pkt.empty()) break;
      (void)ParseTcpOptions(pkt);
      PacketBufferPtr p = NewPacketBufferFrom(pkt);
      p->checksum_validated = trusted;
      env->stack->InjectInbound(1, p);
    }
    env->link->Pump();
  }
  return 0;
}
