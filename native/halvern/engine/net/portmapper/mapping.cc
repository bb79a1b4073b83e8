#include "net/portmapper/mapping.h"

#include "base/sprintf.h"
#include "net/portmapper/pmp.h"

namespace halvern::portmapper {
namespace {

// One datagram to the gateway, without waiting for an answer. A release
// that cannot be sent is dropped: the gateway keeps the mapping until its
// lifetime ends.
void SendOnce(const ListenPacketFunc& listen, const Context& ctx, std::span<const uint8_t> b,
              const netip::AddrPort& to) {
  auto pc = listen(ctx);
  if (!pc.ok()) return;
  (void)(*pc)->WriteTo(b, to);
  (void)(*pc)->Close();
}

}  // namespace

std::string pmpMapping::MappingDebug() const {
  return Sprintf("pmpMapping{gw:%v, external:%v, internal:%v, renewAfter:%d, goodUntil:%d, epoch:%v}", gw,
                 external, internal, renewAfter.Unix(), goodUntil.Unix(), epoch);
}

void pmpMapping::Release(const Context& ctx) {
  SendOnce(listen, ctx, BuildPMPMapRequest(internal.port(), external.port(), 0), gw);
}

std::string pcpMapping::MappingDebug() const {
  return Sprintf("pcpMapping{gw:%v, external:%v, internal:%v, renewAfter:%d, goodUntil:%d, nonce:%x}", gw,
                 external, internal, renewAfter.Unix(), goodUntil.Unix(), std::string(nonce.begin(), nonce.end()));
}

void pcpMapping::Release(const Context& ctx) {
  netip::Addr unspecified = external.addr().Is6() ? netip::Addr::IPv6Unspecified() : netip::Addr::IPv4Unspecified();
  SendOnce(listen, ctx,
           BuildPCPRequestMappingPacket(internal.addr(), internal.port(), 0, 0, unspecified, nonce), gw);
}

}  // namespace halvern::portmapper
