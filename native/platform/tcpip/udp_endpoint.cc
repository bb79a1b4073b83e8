/*
 * Moves UDP datagrams between callers and the stack. A binding registers a transport id with the
 * stack; Deliver then queues matching datagrams and ReadFrom takes them out, sleeping on cv_ while
 * the queue is empty. WriteTo builds the UDP and IP headers itself and hands the packet to the
 * routed link, without queueing. State is guarded by mu_, which Bind and WriteTo acquire
 * themselves, so they must be called without it. Registration uses shared_from_this, so a
 * shared_ptr must already own the endpoint.
 */
#include "platform/tcpip/udp_endpoint.h"

#include <algorithm>
#include <cstring>

#include "net/inetsum/inetsum.h"
#include "platform/tcpip/errors.h"
#include "platform/tcpip/stack.h"
#include "platform/tcpip/wire.h"

namespace halvern::tcpip {

UdpEndpoint::UdpEndpoint(std::shared_ptr<Stack> stack, bool ipv6)
    : stack_(std::move(stack)), clock_(stack_->clock_ptr()), ipv6_(ipv6) {}

UdpEndpoint::~UdpEndpoint() { Close(); }

Error UdpEndpoint::Bind(const IpAddress& addr, uint16_t port) {
  MutexLock lk(mu_);
  if (closed_) return ErrClosed();
  if (bound_) return ErrInvalidArgument();
  // An invalid address stands for the wildcard of the endpoint's family; an explicit address of
  // the other family is refused.
  IpAddress a = addr.IsValid() ? addr : (ipv6_ ? IpAddress::AnyV6() : IpAddress::AnyV4());
  if (a.Is6() != ipv6_) return ErrInvalidArgument();
  if (port == 0) {
    HV_ASSIGN_OR_RETURN(port, stack_->PickEphemeralPort(kProtoUDP));
  }
  TransportId id{port, a, 0, IpAddress()};
  HV_RETURN_IF_ERROR(stack_->RegisterUdp(shared_from_this(), id, false));
  id_ = id;
  bound_ = true;
  return Error();
}

Error UdpEndpoint::BindConnected(const TransportId& id) {
  MutexLock lk(mu_);
  if (closed_ || bound_) return ErrInvalidArgument();
  // Holding mu_ across registration makes a datagram that arrives at once wait in Deliver until
  // id_ and connected_ are set.
  HV_RETURN_IF_ERROR(stack_->RegisterUdp(shared_from_this(), id, true));
  id_ = id;
  bound_ = true;
  connected_ = true;
  return Error();
}

Error UdpEndpoint::Connect(const IpAddress& addr, uint16_t port) {
  if (!addr.IsValid() || addr.Is6() != ipv6_ || port == 0) return ErrInvalidArgument();
  MutexLock lk(mu_);
  if (closed_) return ErrClosed();
  if (connected_) return ErrInvalidArgument();
  IpAddress src = bound_ ? id_.local_address : IpAddress();
  auto link = stack_->FindRoute(addr, &src);
  if (!link.ok()) return link.error();
  uint16_t lport = id_.local_port;
  if (lport == 0) {
    HV_ASSIGN_OR_RETURN(lport, stack_->PickEphemeralPort(kProtoUDP));
  }
  TransportId id{lport, src, port, addr};
  HV_RETURN_IF_ERROR(stack_->RegisterUdp(shared_from_this(), id, true));
  // The old binding goes only after the connected one is registered, so a failed registration
  // leaves the endpoint bound as before.
  if (bound_) stack_->UnregisterUdp(id_, false, this);
  id_ = id;
  bound_ = true;
  connected_ = true;
  return Error();
}

Result<size_t> UdpEndpoint::ReadFrom(std::span<uint8_t> buf, IpAddress* from, uint16_t* from_port) {
  MutexLock lk(mu_);
  for (;;) {
    if (closed_) return ErrClosed();
    // Checked before the queue, so an expired deadline reports a timeout even when datagrams are
    // waiting. Each wakeup repeats all the checks, since Close, Deliver and the timer share cv_.
    if (!read_deadline_.IsZero() && !clock_->Now().Before(read_deadline_)) return ErrTimeout();
    if (!queue_.empty()) {
      Datagram d = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= d.charge();
      // A 1500-byte datagram read into a 100-byte buffer returns 100, and the other 1400 bytes are
      // lost. An empty datagram returns 0, which does not mean end of stream.
      const size_t n = std::min(buf.size(), d.data.size());
      if (n > 0) std::memcpy(buf.data(), d.data.data(), n);
      if (from != nullptr) *from = d.from;
      if (from_port != nullptr) *from_port = d.from_port;
      return n;
    }
    cv_.Wait(mu_);
  }
}

Result<size_t> UdpEndpoint::Write(std::span<const uint8_t> buf) {
  IpAddress to;
  uint16_t port;
  {
    MutexLock lk(mu_);
    if (!connected_) return ErrNotConnected();
    to = id_.remote_address;
    port = id_.remote_port;
  }
  return WriteTo(buf, to, port);
}

Result<size_t> UdpEndpoint::WriteTo(std::span<const uint8_t> buf, const IpAddress& to_in, uint16_t port) {
  IpAddress to = to_in;
  if (ipv6_ && to.Is4()) return ErrInvalidArgument();
  if (!ipv6_ && to.IsV4Mapped()) to = to.Unmap();
  if (!to.IsValid() || to.Is6() != ipv6_ || port == 0) return ErrInvalidArgument();
  IpAddress src;
  uint16_t sport;
  {
    MutexLock lk(mu_);
    if (closed_) return ErrClosed();
    if (!write_deadline_.IsZero() && !clock_->Now().Before(write_deadline_)) return ErrTimeout();
  }
  {
    bool need_bind;
    {
      MutexLock lk(mu_);
      need_bind = !bound_;
    }
    if (need_bind) HV_RETURN_IF_ERROR(Bind(IpAddress(), 0));
    MutexLock lk(mu_);
    // A wildcard cannot be a packet's source, so an empty address goes to FindRoute and src is
    // read back afterwards for the checksum and IP header.
    src = id_.local_address.IsUnspecified() ? IpAddress() : id_.local_address;
    sport = id_.local_port;
  }
  auto link = stack_->FindRoute(to, &src);
  if (!link.ok()) return link.error();
  const size_t hdr = IpHeaderSize(to) + sizeof(UdpHeader);
  // Datagrams are not fragmented here: with a 20-byte IP header and an MTU of 1500, the largest
  // payload is 1500 - 20 - 8 = 1472 bytes.
  if (buf.size() + hdr > (*link)->MTU()) return ErrMessageTooLong();
  PacketBufferPtr p = NewPacketBuffer(buf.size() + sizeof(UdpHeader));
  uint8_t* u = p->Append(sizeof(UdpHeader));
  p->Append(buf);
  UdpHeader h{};
  h.src_port.set(sport);
  h.dst_port.set(port);
  h.length.set(static_cast<uint16_t>(buf.size() + sizeof(UdpHeader)));
  Store(u, h);
  inetsum::Checksum c;
  // Summed while the checksum field is still zero and before the IP header is prepended, so
  // bytes() covers just the UDP header and payload.
  c.AddSum(PseudoHeaderSum(src, to, kProtoUDP, static_cast<uint32_t>(p->size()))).Add(p->bytes());
  uint16_t sum = c.Finish();
  if (sum == 0) sum = 0xffff;  // RFC 768: zero means "no checksum"
  StoreBe16(u + 6, sum);
  PrependIpHeader(*p, src, to, kProtoUDP, kDefaultTTL, stack_->NextIpv4Id());
  stack_->Transmit(**link, {&p, 1});
  return buf.size();
}

void UdpEndpoint::Deliver(const IpPacket& ip, uint16_t src_port, std::span<const uint8_t> payload,
                          const PacketBufferPtr& pkt) {
  {
    MutexLock lk(mu_);
    if (closed_) return;
    if (connected_ && (ip.src != id_.remote_address || src_port != id_.remote_port)) return;
    Datagram d{pkt, payload, ip.src, src_port};
    // Both limits are tested before queueing, and the sender gets no error for a drop. ReadFrom
    // subtracts the same charge() that is added here.
    if (queue_.size() >= kReceiveQueueDatagrams || queued_bytes_ + d.charge() > kReceiveQueueBytes) return;
    queued_bytes_ += d.charge();
    queue_.push_back(std::move(d));
    cv_.SignalAll();
  }
  waiters_.Notify(WaitQueue::kReadable);
}

Error UdpEndpoint::Close() {
  {
    MutexLock lk(mu_);
    if (closed_) return ErrClosed();
    closed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    if (deadline_timer_) deadline_timer_->Stop();
    // Must pass the same id and connected flag that were registered, so id_ is left intact until
    // here.
    if (bound_) stack_->UnregisterUdp(id_, connected_, this);
    cv_.SignalAll();
  }
  waiters_.Notify(WaitQueue::kReadable | WaitQueue::kHangUp);
  return Error();
}

void UdpEndpoint::ArmDeadlineLocked(Time t) {
  if (t.IsZero()) return;
  Duration d = t.Sub(clock_->Now());
  if (d < Duration::zero()) d = Duration::zero();
  if (deadline_timer_) {
    deadline_timer_->Reset(d);
  } else {
    // A weak pointer keeps a pending timer from extending the endpoint's life; firing after
    // destruction does nothing.
    std::weak_ptr<UdpEndpoint> w = weak_from_this();
    deadline_timer_ = clock_->AfterFunc(d, [w] {
      if (auto self = w.lock()) self->OnDeadline();
    });
  }
}

void UdpEndpoint::OnDeadline() {
  MutexLock lk(mu_);
  cv_.SignalAll();
  const Time now = clock_->Now();
  for (const Time& t : {read_deadline_, write_deadline_}) {
    // Only future deadlines are armed again; rearming an expired one would give a zero delay and
    // fire endlessly.
    if (!t.IsZero() && now.Before(t)) ArmDeadlineLocked(t);
  }
}

Error UdpEndpoint::SetReadDeadline(Time t) {
  MutexLock lk(mu_);
  if (closed_) return ErrClosed();
  read_deadline_ = t;
  ArmDeadlineLocked(t);
  cv_.SignalAll();
  return Error();
}

// No timer or wakeup is needed, because WriteTo only compares this deadline with the clock on
// entry.
Error UdpEndpoint::SetWriteDeadline(Time t) {
  MutexLock lk(mu_);
  if (closed_) return ErrClosed();
  write_deadline_ = t;
  return Error();
}

IpAddress UdpEndpoint::local_address() {
  MutexLock lk(mu_);
  return id_.local_address;
}
uint16_t UdpEndpoint::local_port() {
  MutexLock lk(mu_);
  return id_.local_port;
}
IpAddress UdpEndpoint::remote_address() {
  MutexLock lk(mu_);
  return id_.remote_address;
}
uint16_t UdpEndpoint::remote_port() {
  MutexLock lk(mu_);
  return id_.remote_port;
}

}  // namespace halvern::tcpip
