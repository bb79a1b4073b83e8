// File: platform/tcpip/tcp_coalescer.cc
#include "platform/tcpip/tcp_coalescer.h"

#include <algorithm>
#include <span>

#include "net/inetsum/inetsum.h"
#include "platform/tcpip/tun_gso.h"
#include "platform/tcpip/wire.h"

namespace halvern::tcpip {
namespace {

// One packet of a run: the first one's headers, every one's data, the IP
// length set and a PSH of the last one kept.
PacketBufferPtr Merge(std::span<const PacketBufferPtr> run) {
  const PacketBuffer& first = *run[0];
  const bool v4 = (first.data()[0] >> 4) == 4;
  const size_t iphl = v4 ? 20 : 40;
  const size_t hdr = iphl + size_t(first.data()[iphl + 12] >> 4) * 4;
  size_t total = first.size();
  for (const PacketBufferPtr& p : run.subspan(1)) total += p->size() - hdr;
  PacketBufferPtr out = NewPacketBuffer(total);
  out->Append(first.bytes());
  for (const PacketBufferPtr& p : run.subspan(1)) out->Append(p->bytes().subspan(hdr));
  uint8_t* b = out->data();
  b[iphl + 13] |= run.back()->data()[iphl + 13] & kTcpPsh;
  if (v4) {
    StoreBe16(b + 2, static_cast<uint16_t>(total));
    StoreBe16(b + 10, 0);
    StoreBe16(b + 10, inetsum::Checksum().Add(b, iphl).Finish());
  } else {
    StoreBe16(b + 4, static_cast<uint16_t>(total - iphl));
  }
  out->network_protocol = first.network_protocol;
  out->checksum_validated = true;
  return out;
}

}  // namespace

void TcpCoalescer::Flush(NetworkDispatcher& d) {
  std::span<const PacketBufferPtr> rest(held_);
  while (!rest.empty()) {
    const size_t run = GsoRunLength(rest);
    size_t n = 0;
    while (n < run && rest[n]->checksum_validated) ++n;
    if (n >= 2) {
      d.DeliverNetworkPacket(rest[0]->network_protocol, Merge(rest.first(n)));
    } else {
      d.DeliverNetworkPacket(rest[0]->network_protocol, rest[0]);
      n = 1;
    }
    rest = rest.subspan(n);
  }
  held_.clear();
}

}  // namespace halvern::tcpip
