// Decodes arbitrary bytes and runs every reader and the address rewrites on
// the result: nothing may crash, read out of bounds or abort, and a rewrite
// must leave the packet decoding to the same flow with the new address.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/packet/checksum/checksum.h"
#include "net/packet/geneve.h"
#include "net/packet/packet.h"

using namespace halvern;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buf(data, data + size);
  packet::Parsed p;
  p.Decode(buf);
  (void)p.String();
  (void)p.Transport();
  (void)p.Payload();
  (void)p.IsEchoRequest();
  (void)p.IsEchoResponse();
  (void)p.IsError();
  (void)p.EchoIDSeq();
  if (p.IPVersion == 4) (void)p.ICMP4Header();
  if (p.IPVersion == 6) (void)p.ICMP6Header();
  (void)p.AsQVMPPing();
  (void)p.AsQVMPPong();
  (void)p.AsCorvaneRejectedHeader().first.String();
  (void)p.AsQVMPDiscoAdvertisement();
  (void)packet::Hexdump(std::span<const uint8_t>(buf).first(std::min<size_t>(buf.size(), 40)));
  packet::GeneveHeader g;
  (void)g.Decode(buf);

  if (p.IPVersion == 4 || p.IPVersion == 6) {
    const ipproto::Proto proto = p.IPProto;
    const auto sport = p.Src.port(), dport = p.Dst.port();
    const netip::Addr a = p.IPVersion == 4 ? netip::Addr::From4({10, 0, 0, 1})
                                           : netip::Addr::From16({0xfd, 0x7a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    checksum::UpdateSrcAddr(&p, a);
    checksum::UpdateDstAddr(&p, a);
    packet::Parsed q;
    q.Decode(buf);
    if (q.IPProto != proto || q.Src.port() != sport || q.Dst.port() != dport) std::abort();
    if (q.Src.IsValid() && (q.Src.addr() != a || q.Dst.addr() != a)) std::abort();
  }
  return 0;
}
