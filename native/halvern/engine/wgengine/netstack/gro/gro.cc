// File: wgengine/netstack/gro/gro.cc
#include "wgengine/netstack/gro/gro.h"

#include <cstring>
#include <memory>

#include "base/mutex.h"
#include "net/inetsum/inetsum.h"
#include "platform/tcpip/ip.h"
#include "platform/tcpip/wire.h"
#include "types/ipproto/ipproto.h"

namespace halvern::gro {
namespace {

// Verifies the checksums of raw IP packets, copies the good ones into packet buffers, and recycles
// the batch objects that carry those buffers to the stack. Enqueue verifies and adds, while Flush
// delivers, clears the dispatcher and puts the object on a mutex-guarded free list, from which
// NewGRO takes it again. An object fresh from the pool thus has no dispatcher, and Enqueue ignores
// packets until one is set.
constexpr size_t kIPv4MinLen = 20;
constexpr size_t kIPv6Len = 40;

// Whether the transport checksum of b[start:] holds, with the pseudo-header
// built from the addresses at b[addr_at:addr_at + 2 * addr_len].
bool TransportSumOK(std::span<const uint8_t> b, size_t start, uint8_t proto, size_t addr_at, size_t addr_len) {
  const size_t len = b.size() - start;
  inetsum::Checksum c;
  c.Add(b.subspan(addr_at, 2 * addr_len));
  c.AddU16(proto);
  c.AddU32(static_cast<uint32_t>(len));
  c.Add(b.subspan(start));
  // The sum includes the checksum field itself, so an intact segment folds to 0xffff.
  return c.Sum() == 0xffff;
}

bool IsTCPOrUDP(ipproto::Proto p) { return p == ipproto::kTCP || p == ipproto::kUDP; }

class Pool {
 public:
  GRO* Get() {
    {
      MutexLock lk(mu_);
      if (!free_.empty()) {
        GRO* g = free_.back().release();
        free_.pop_back();
        return g;
      }
    }
    return new GRO();
  }
  void Put(GRO* g) {
    MutexLock lk(mu_);
    free_.emplace_back(g);
  }

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<GRO>> free_ HV_GUARDED_BY(mu_);
};

Pool& groPool() {
  // Never deleted, so the pool stays usable while other statics are destroyed.
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

tcpip::PacketBufferPtr RXChecksumOffload(packet::Parsed* p) {
  const std::span<const uint8_t> b = p->Buffer();
  if (b.empty()) return {};
  uint16_t network_protocol = 0;
  const int version = b[0] >> 4;
  if (version == 4) {
    if (b.size() < kIPv4MinLen) return {};
    // The low nibble counts 32-bit words: 0x45 gives 4 * 5 = 20 bytes.
    const size_t hlen = 4 * size_t(b[0] & 0x0f);
    if (hlen < kIPv4MinLen || hlen > b.size()) return {};
    if (inetsum::Sum(b.first(hlen)) != 0xffff) return {};
    // A fragment with more to follow lacks part of the data its transport checksum covers, so that
    // check is skipped.
    const bool more_fragments = (b[6] & 0x20) != 0;
    if (!more_fragments && IsTCPOrUDP(p->IPProto) && !TransportSumOK(b, hlen, p->IPProto, 12, 4)) return {};
    network_protocol = tcpip::kEtherTypeIPv4;
  } else if (version == 6) {
    if (b.size() < kIPv6Len) return {};
    size_t start = kIPv6Len;
    if (p->IPProto != ipproto::kTCP && p->IPProto != ipproto::kUDP && p->IPProto != ipproto::kICMPv6) {
      tcpip::IpPacket ip;
      if (tcpip::ParseIpv6(b, &ip) == tcpip::IpDrop::kNone && IsTCPOrUDP(ip.protocol)) {
        // The payload is taken as the tail of b: behind an 8-byte hop-by-hop header, start is 48.
        start = b.size() - ip.payload.size();
        p->IPProto = ipproto::Proto(ip.protocol);
      }
    }
    if (IsTCPOrUDP(p->IPProto) && !TransportSumOK(b, start, p->IPProto, 8, 16)) return {};
    network_protocol = tcpip::kEtherTypeIPv6;
  }
  tcpip::PacketBufferPtr pkt = tcpip::NewPacketBufferFrom(b);
  pkt->network_protocol = network_protocol;
  pkt->checksum_validated = true;
  return pkt;
}

void GRO::Enqueue(packet::Parsed* p) {
  if (dispatcher_ == nullptr) return;
  coalescer_.Enqueue(RXChecksumOffload(p));
}

void GRO::Flush() {
  if (dispatcher_ != nullptr && coalescer_.held() > 0) coalescer_.Flush(*dispatcher_);
  // Cleared before Put, because another thread may take the object as soon as it is in the pool.
  dispatcher_ = nullptr;
  keep_.reset();
  groPool().Put(this);
}

GRO* NewGRO() { return groPool().Get(); }

}  // namespace halvern::gro
