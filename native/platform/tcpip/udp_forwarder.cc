/*
 * Turns unmatched UDP datagrams into connected endpoints: the stack's default handler wraps each
 * in a Request, and CreateEndpoint registers the endpoint before queueing the datagram on it.
 */
#include "platform/tcpip/udp_forwarder.h"

#include "platform/tcpip/ip.h"
#include "platform/tcpip/udp_endpoint.h"
#include "platform/tcpip/wire.h"

namespace halvern::tcpip {

void UdpForwarder::Install() {
  // The forwarder owns the stack, so a strong capture in the stack's handler would form a cycle.
  std::weak_ptr<UdpForwarder> w = weak_from_this();
  stack_->SetUdpDefaultHandler([w](const TransportId& id, const PacketBufferPtr& pkt) {
    auto f = w.lock();
    return f && f->HandlePacket(id, pkt);
  });
}

bool UdpForwarder::HandlePacket(const TransportId& id, const PacketBufferPtr& pkt) {
  Request req(stack_, id, pkt);
  handler_(req);
  return true;
}

Result<std::shared_ptr<UdpEndpoint>> UdpForwarder::Request::CreateEndpoint() {
  if (!pkt_) return Error::New("udp forwarder request already used");
  HV_ASSIGN_OR_RETURN(auto ep, stack_->NewUdpEndpoint(id_.local_address.Is6()));
  HV_RETURN_IF_ERROR(ep->BindConnected(id_));
  // Hand over the datagram that started the flow.
  IpPacket ip;
  const auto b = pkt_->bytes();
  const IpDrop d = (b[0] >> 4) == 4 ? ParseIpv4(b, false, &ip) : ParseIpv6(b, &ip);
  if (d == IpDrop::kNone && ip.payload.size() >= sizeof(UdpHeader)) {
    const auto h = Load<UdpHeader>(ip.payload.data());
    // Bytes past the UDP length are cut off: length 12 in a 20-byte IP payload delivers 4 bytes. A
    // length below 8 delivers nothing, yet the endpoint is still returned.
    const size_t len = std::min<size_t>(h.length.get(), ip.payload.size());
    if (len >= sizeof(UdpHeader)) {
      ep->Deliver(ip, id_.remote_port, ip.payload.subspan(sizeof(UdpHeader), len - sizeof(UdpHeader)), pkt_);
    }
  }
  pkt_.Release();
  return ep;
}

}  // namespace halvern::tcpip
