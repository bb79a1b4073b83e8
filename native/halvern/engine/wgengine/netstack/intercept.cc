// File: wgengine/netstack/intercept.cc
//
// Which packets the stack takes from the TUN wrapper, where its output goes,
// user pings for subnet targets, and the gates in front of the forwarders.
#include <cstring>
#include <utility>

#include "base/check.h"
#include "base/sprintf.h"
#include "net/packet/header.h"
#include "net/qvaddr/qvaddr.h"
#include "platform/tcpip/netip_conv.h"
#include "platform/tcpip/wire.h"
#include "wgengine/netstack/metrics.h"
#include "wgengine/netstack/netstack.h"

namespace halvern::netstack {

namespace {

// Decides at the TUN wrapper which packets the userspace stack takes, and moves the stack's own
// output onward. The two hooks hand taken packets to the link endpoint, inbound TCP by way of the
// batch's GRO, and give pings for subnet targets to a background task. Packets the stack writes
// are sorted into three queues, and one loop for each drains it towards peers, the host or the
// stack itself until the context ends. The wrap functions stand before the TCP and UDP forwarders,
// where pending TCP attempts are limited per client under mu_.
std::atomic<int>& UserPingSlotsUsed() {
  static std::atomic<int> n{0};
  return n;
}

bool TakeUserPingSlot() {
  int cur = UserPingSlotsUsed().load();
  while (cur < kUserPingSlots) {
    // A failed exchange reloads cur, so the limit is tested again and racing callers cannot push
    // the count past kUserPingSlots. Whoever gets true owes exactly one decrement.
    if (UserPingSlotsUsed().compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}

bool IsServiceIP(const netip::Addr& a) { return a == qvaddr::CorvaneServiceIP() || a == qvaddr::CorvaneServiceIPv6(); }

// Source and destination of a packet the stack wrote (IPv4 or IPv6 header).
bool AddrsOf(const tcpip::PacketBufferPtr& pkt, netip::Addr* src, netip::Addr* dst, int* version) {
  // The out parameters are written only when the header is complete, so callers must not read them
  // after false.
  const std::span<const uint8_t> b = pkt->bytes();
  if (b.empty()) return false;
  const int v = b[0] >> 4;
  if (v == 4 && b.size() >= 20) {
    *src = netip::Addr::FromSlice(b.subspan(12, 4));
    *dst = netip::Addr::FromSlice(b.subspan(16, 4));
  } else if (v == 6 && b.size() >= 40) {
    *src = netip::Addr::FromSlice(b.subspan(8, 16));
    *dst = netip::Addr::FromSlice(b.subspan(24, 16));
  } else {
    return false;
  }
  *version = v;
  return true;
}

}  // namespace

// Returns the verdict together with the batch's GRO, which the caller passes in again with the
// next packet and flushes at the end. kAccept lets a packet go on past this hook, while
// kDropSilently ends its way here, also when the stack has taken it.
std::pair<filter::Response, gro::GRO*> Impl::injectInboundHook(packet::Parsed& p, gro::GRO* g) {
  if (!Ready()) return {filter::Response::kDropSilently, g};
  if (!shouldProcessInbound(p)) return {filter::Response::kAccept, g};
  if (auto [target, ok] = shouldHandlePing(p); ok) return {answerPing(p, target, true), g};
  // Only TCP waits for the flush. Other packets enter the stack at once, and may so overtake TCP
  // segments that came earlier in the batch.
  if (p.IPProto != ipproto::kTCP) {
    linkEP_->injectInbound(p);
    return {filter::Response::kDropSilently, g};
  }
  // The batch's segments of one flow reach the stack as one when the batch
  // ends: one pass, one wake-up of the reader, one acknowledgement.
  if (g == nullptr) {
    g = gro::NewGRO();
    g->SetDispatcher(std::shared_ptr<tcpip::NetworkDispatcher>(linkEP_));
  }
  g->Enqueue(&p);
  return {filter::Response::kDropSilently, g};
}

// The order of the tests matters, as the first rule that fits decides: intercepted TCP ports on
// local addresses, service addresses, 4via6 addresses, then the ProcessLocalIPs and ProcessSubnets
// settings, and last a lookup of an existing endpoint.
bool Impl::shouldProcessInbound(const packet::Parsed& p) {
  const netip::Addr dst = p.Dst.addr();
  const uint16_t dport = p.Dst.port();
  const bool local = isLocalIP(dst);
  const bool service = isVIPServiceIP(dst);
  const std::shared_ptr<Backend> lb = backend();
  if (lb && p.IPProto == ipproto::kTCP && local) {
    uint16_t port = 0;
    // The backend is asked for the port only on a SYN. Later segments of the connection use the
    // stored value, which spares a backend call for each of them.
    if (p.IsTCPSyn()) {
      if (auto [pp, ok] = lb->GetPeerAPIPort(dst); ok) {
        port = pp;
        peerAPIPortAtomic(dst).store(pp);
      }
    } else {
      port = static_cast<uint16_t>(peerAPIPortAtomic(dst).load());
    }
    // Zero means that no port is known, so it must not match a packet sent to port 0.
    if ((port != 0 && dport == port) || lb->ShouldInterceptTCPPort(dport)) return true;
  }
  auto find_endpoint = [&]() {
    // Whatever is not TCP is looked up as UDP, so callers must test the protocol first. The id is
    // seen from the stack's side: the packet's destination is the local end.
    const uint8_t proto = p.IPProto == ipproto::kTCP ? tcpip::kProtoTCP : tcpip::kProtoUDP;
    tcpip::TransportId id;
    id.local_address = tcpip::FromNetip(dst);
    id.local_port = dport;
    id.remote_address = tcpip::FromNetip(p.Src.addr());
    id.remote_port = p.Src.port();
    return ipstack_->FindTransportEndpoint(proto, id);
  };
  // Each path in this block returns, so a service address never reaches the local and subnet rules
  // below.
  if (service) {
    if (p.IsEchoRequest()) return true;
    if (p.IPProto == ipproto::kTCP) return lb && lb->ShouldInterceptVIPServiceTCPPort(p.Dst);
    if (p.IPProto == ipproto::kUDP) return find_endpoint();
    return false;
  }
  if (p.IPVersion == 6 && !local && qvaddr::CorvaneViaRange().Contains(dst)) {
    return lb && lb->ShouldHandleViaIP(dst);
  }
  if (ProcessLocalIPs && local) return true;
  if (!local) return ProcessSubnets;
  // Reached only for local addresses with ProcessLocalIPs off. The stack then takes just the
  // packets that belong to an endpoint it already has, and the host gets the rest.
  if (CheckLocalTransportEndpoints && (p.IPProto == ipproto::kTCP || p.IPProto == ipproto::kUDP)) {
    const bool found = find_endpoint();
    debugf("[v2] FindTransportEndpoint: id=%+v found=%v", Sprintf("%v -> %v", p.Src, p.Dst), found);
    if (found) return true;
  }
  return false;
}

// Returns the address to ping in place of the packet's destination. For a 4via6 destination that
// is the unmapped address, and only if the backend agrees to forward to it.
std::pair<netip::Addr, bool> Impl::shouldHandlePing(const packet::Parsed& p) {
  if (!p.IsEchoRequest()) return {{}, false};
  const netip::Addr dst = p.Dst.addr();
  if (qvaddr::CorvaneViaRange().Contains(dst)) {
    const netip::Addr target = qvaddr::UnmapVia(dst);
    const std::shared_ptr<Backend> lb = backend();
    if (lb && lb->ShouldForwardToVia(dst)) return {target, true};
    MetricViaHostScopedDropped()->Add(1);
    return {{}, false};
  }
  if (ProcessSubnets && !qvaddr::IsCorvaneIP(dst)) return {dst, true};
  return {{}, false};
}

filter::Response Impl::answerPing(packet::Parsed& p, const netip::Addr& target, bool from_mesh) {
  // This error stands when the IP version is neither 4 nor 6, and no ping is then started.
  Result<std::vector<uint8_t>> reply = Error::New("not an echo request");
  if (p.IPVersion == 4) {
    packet::ICMP4Header h = p.ICMP4Header();
    h.ToResponse();
    // The reply is built now, while p is at hand, but sent only once the real target has answered.
    reply = packet::Generate(h, p.Payload());
  } else if (p.IPVersion == 6) {
    packet::ICMP6Header h = p.ICMP6Header();
    h.ToResponse();
    reply = packet::Generate(h, p.Payload());
  }
  if (reply.ok()) {
    // The slot is taken before the task starts, so a flood starts no tasks.
    if (TakeUserPingSlot()) {
      // A weak pointer keeps a running task from being the reason the Impl stays alive before the
      // ping starts. The slot is given back even if the Impl is gone.
      std::weak_ptr<Impl> weak = weak_from_this();
      Error err = TryGo("netstack-user-ping", [weak, target, r = std::move(*reply), from_mesh]() mutable {
        auto self = weak.lock();
        if (self) self->userPing(target, std::move(r), from_mesh);
        UserPingSlotsUsed().fetch_sub(1);
      });
      // The task never started, so its own decrement will not run.
      if (err) UserPingSlotsUsed().fetch_sub(1);
    }
  }
  return filter::Response::kDropSilently;
}

void Impl::userPing(const netip::Addr& target, std::vector<uint8_t> reply, bool from_mesh) {
  const Time start = Time::Now();
  Error err = user_pinger(logf_, target, 3 * kSecond);
  const Duration took = Time::Now().Sub(start);
  if (err) {
    // A quick failure suggests that the ping could not be made and is logged. A slow one, such as
    // running into the 3-second limit, is normal for a silent target and stays out of the log.
    if (took < 500 * kMillisecond) logf_("exec ping of %v failed in %v: %v", target, took, err);
    return;
  }
  debugf("exec pinged %v in %v", target, took);
  // The reply goes back to where the request came from: out to the peer, or in to the local host.
  if (from_mesh) {
    if (Error e = tundev_->InjectOutbound(std::move(reply))) logf_("InjectOutbound ping response: %v", e);
  } else {
    if (Error e = tundev_->InjectInboundCopy(reply)) logf_("InjectInboundCopy ping response: %v", e);
  }
}

// Handles packets the host itself sends. The tests go from the service addresses to VIP services
// to 4via6, and a packet that fits none of them is accepted and goes on unchanged.
filter::Response Impl::handleLocalPackets(packet::Parsed& p) {
  if (!Ready()) return filter::Response::kDropSilently;
  const netip::Addr dst = p.Dst.addr();
  if (IsServiceIP(dst)) {
    linkEP_->injectInbound(p);
    return filter::Response::kDropSilently;
  }
  if (auto m = atomicIPVIPServiceMap_.Load()) {
    if (auto it = m->find(dst); it != m->end()) {
      auto active = atomicActiveVIPServices_.Load();
      // A service that is known but not active on this node is left alone, so its packets travel
      // on like others. For an active one only TCP is taken, and other protocols are dropped.
      if (!active || active->count(it->second) == 0) return filter::Response::kAccept;
      if (p.IPProto != ipproto::kTCP) return filter::Response::kDropSilently;
      debugf("netstack: intercepting local VIP service packet: proto=%v dst=%v src=%v", p.IPProto, p.Dst, p.Src);
      linkEP_->injectInbound(p);
      return filter::Response::kDropSilently;
    }
  }
  const std::shared_ptr<Backend> lb = backend();
  if (!(qvaddr::CorvaneViaRange().Contains(dst) && p.IPVersion == 6 && !isLocalIP(dst) && lb &&
        lb->ShouldHandleViaIP(dst))) {
    return filter::Response::kAccept;
  }
  debugf("netstack: handling local 4via6 packet: version=%d proto=%v dst=%v src=%v", p.IPVersion, p.IPProto, p.Dst,
         p.Src);
  if (auto [target, ok] = shouldHandlePing(p); ok) {
    logf_("netstack: handling local 4via6 ping: dst=%v pingIP=%v", dst, target);
    return answerPing(p, target, false);
  }
  linkEP_->injectInbound(p);
  return filter::Response::kDropSilently;
}

int Impl::outboundQueueForPacket(const tcpip::PacketBufferPtr& pkt) {
  // The numbers are those the inject loops pass to ReadContext. The host test must come first: a
  // reply from a service address to a local address fits both tests, and would otherwise loop back
  // into the stack instead of reaching the host.
  if (shouldSendToHost(pkt)) return 2;
  if (isSelfDst(pkt)) return 3;
  return 1;
}

bool Impl::shouldSendToHost(const tcpip::PacketBufferPtr& pkt) {
  netip::Addr src, dst;
  int v = 0;
  if (!AddrsOf(pkt, &src, &dst, &v)) {
    debugf("netstack: unexpected packet in shouldSendToHost: %T", std::string("unknown"));
    return false;
  }
  if (v == 4) {
    // The service address needs no look at the destination. A VIP service or 4via6 address may
    // also be answering a peer, so for those the packet goes to the host only if its destination
    // is local.
    if (src == qvaddr::CorvaneServiceIP()) return true;
    if (!isVIPServiceIP(src)) return false;
    if (isLocalIP(dst)) {
      debugf("netstack: sending VIP service packet to host: src=%v dst=%v", src, dst);
      return true;
    }
    return false;
  }
  if (src == qvaddr::CorvaneServiceIPv6()) return true;
  if (isVIPServiceIP(src) && isLocalIP(dst)) {
    debugf("netstack: sending VIP service packet to host: src=%v dst=%v", src, dst);
    return true;
  }
  const std::shared_ptr<Backend> lb = backend();
  if (qvaddr::CorvaneViaRange().Contains(src) && lb && lb->ShouldHandleViaIP(src)) {
    if (isLocalIP(dst)) {
      debugf("netstack: sending 4via6 packet to host: src=%v dst=%v", src, dst);
      return true;
    }
    return false;
  }
  return false;
}

bool Impl::isSelfDst(const tcpip::PacketBufferPtr& pkt) {
  netip::Addr src, dst;
  int v = 0;
  if (!AddrsOf(pkt, &src, &dst, &v)) return false;
  return isLocalIP(dst);
}

void Impl::readDone(int q) {
  (void)q;
  // An empty read is expected only after the context has ended. With a live context it would
  // silently stop one direction of traffic, so the process is ended instead.
  if (!ctx_.IsDone()) Fatal("linkEndpoint.ReadContext returned nil with active context");
}

void Impl::injectToWireGuard() {
  for (;;) {
    tcpip::PacketBufferPtr pkt = linkEP_->ReadContext(ctx_, 1);
    if (!pkt) return readDone(1);
    if (Error err = tundev_->InjectOutboundPacketBuffer(std::move(pkt))) {
      // A failed packet is logged and the loop goes on, so one error does not stop later output.
      logf_("netstack injectToWireGuard err: %v", err);
      if (ctx_.IsDone()) return;
    }
  }
}

void Impl::injectToHost() {
  for (;;) {
    tcpip::PacketBufferPtr pkt = linkEP_->ReadContext(ctx_, 2);
    if (!pkt) return readDone(2);
    if (Error err = tundev_->InjectInboundPacketBuffer(std::move(pkt))) {
      logf_("netstack injectToHost err: %v", err);
      if (ctx_.IsDone()) return;
    }
  }
}

void Impl::injectLoopback() {
  for (;;) {
    tcpip::PacketBufferPtr pkt = linkEP_->ReadContext(ctx_, 3);
    if (!pkt) return readDone(3);
    linkEP_->DeliverLoopback(std::move(pkt));
  }
}

bool Impl::wrapTCPHandle(const tcpip::TransportId& id, const tcpip::PacketBufferPtr& pkt) {
  const netip::Addr local = netaddrIPFromNetstackIP(id.local_address);
  if (!local.IsValid()) {
    logf_("netstack: could not parse local address for incoming connection");
    return false;
  }
  const netip::Addr client = netaddrIPFromNetstackIP(id.remote_address);
  if (!client.IsValid()) {
    logf_("netstack: could not parse remote address for incoming connection");
    return false;
  }
  int count = 0;
  bool admitted = false;
  {
    MutexLock lk(mu_);
    // A repeated SYN for a pending flow is reported as handled, without counting the client a
    // second time.
    if (packetsInFlight_.count(id) != 0) return true;
    auto it = connsInFlightByClient_.find(client);
    count = it == connsInFlightByClient_.end() ? 0 : it->second;
    if (count < kMaxInFlightConnectionAttemptsPerClient) {
      // The place is reserved under the same lock as the test, so two packets cannot both take a
      // client's last one. With a limit of 2, a count of 1 is raised to 2 and the next new flow is
      // refused.
      connsInFlightByClient_[client] = count + 1;
      packetsInFlight_.insert(id);
      admitted = true;
    }
  }
  debugf("[v2] netstack: in-flight connections for client %v: %d", client, count);
  if (!admitted) {
    logf_("netstack: ignoring a new TCP connection from %v to %v because the client already has %d in-flight "
          "connections",
          client, local, count);
    MetricPerClientDropped()->Add(1);
    forwardInFlightPerClientDropped_.fetch_add(1);
    return false;
  }
  const bool subnet = !isLocalIP(local) && !isVIPServiceIP(local);
  // Taken before the forwarder sees the packet, since a handled connection may give its reference
  // back at any time afterwards.
  if (subnet) addSubnetAddress(local);
  const bool handled = tcpFwd_->HandlePacket(id, pkt);
  if (!handled) {
    // No acceptTCP will give the reference back.
    if (subnet) removeSubnetAddress(local);
    int now = 0;
    {
      MutexLock lk(mu_);
      // Undoes the reservation. mu_ was free during HandlePacket, so the count may have moved and
      // is looked up again. An entry that reaches zero is erased, which keeps idle clients out of
      // the map.
      packetsInFlight_.erase(id);
      auto it = connsInFlightByClient_.find(client);
      if (it != connsInFlightByClient_.end()) {
        now = --it->second;
        if (now <= 0) connsInFlightByClient_.erase(it);
      }
    }
    logf_("netstack: decrementing connsInFlightByClient[%v] because the packet was not handled; new value is %d",
          client, now);
  }
  return handled;
}

// Gives back the reservation wrapTCPHandle made for a handled attempt. It must run once for each
// of them, or the client's count stays too high and new connections are refused in the end.
void Impl::decrementInFlightTCPForward(const tcpip::TransportId& id, const netip::Addr& client) {
  MutexLock lk(mu_);
  packetsInFlight_.erase(id);
  auto it = connsInFlightByClient_.find(client);
  if (it == connsInFlightByClient_.end()) return;
  if (it->second <= 1) {
    connsInFlightByClient_.erase(it);
  } else {
    it->second--;
  }
}

bool Impl::wrapUDPHandle(const tcpip::TransportId& id, const tcpip::PacketBufferPtr& pkt) {
  // UDP has no limit per client here: a packet is refused only if its local address cannot be
  // parsed or the forwarder declines it.
  const netip::Addr local = netaddrIPFromNetstackIP(id.local_address);
  if (!local.IsValid()) {
    logf_("netstack: could not parse local address for incoming connection");
    return false;
  }
  if (!isLocalIP(local)) addSubnetAddress(local);
  return udpFwd_->HandlePacket(id, pkt);
}

}  // namespace halvern::netstack
