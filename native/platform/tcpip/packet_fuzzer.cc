// Feeds arbitrary bytes to a stack as received IP packets: header parsing,
// fragment reassembly, TCP options and segment processing, UDP and ICMP.
#include <cstddef>
#include <cstdint>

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
    so.clock = halvern::qvtime::FakeClock::New();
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
  std::shared_ptr<MemoryLink> link, peer;
  std::shared_ptr<Stack> stack;
  std::shared_ptr<TcpListener> listener4, listener6;
  std::shared_ptr<UdpEndpoint> udp;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = new Env();
  if (size == 0 || size > 65535) return 0;
  (void)ParseTcpOptions({data, size});
  // The first byte chooses whether checksums are trusted, so that the fuzzer
  // also reaches code behind them.
  PacketBufferPtr p = NewPacketBufferFrom({data + 1, size - 1});
  p->checksum_validated = (data[0] & 1) != 0;
  if (p->size() > 0) env->stack->InjectInbound(1, p);
  env->link->Pump();
  return 0;
}
