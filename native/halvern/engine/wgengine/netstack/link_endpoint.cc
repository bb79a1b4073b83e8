// File: wgengine/netstack/link_endpoint.cc
#include "wgengine/netstack/link_endpoint.h"

#include <utility>

#include "base/check.h"
#include "base/sprintf.h"
#include "platform/tcpip/errors.h"
#include "wgengine/netstack/gro/gro.h"

namespace halvern::netstack {

Error queue::Write(const tcpip::PacketBufferPtr& pkt) {
  ReaderLock lk(mu_);
  if (closed_) return tcpip::ErrClosedForSend();
  // The losing send case drops its reference.
  if (Select(Send(c_, pkt), Recv(closedCh_)) == 0) return Error();
  return tcpip::ErrClosedForSend();
}

tcpip::PacketBufferPtr queue::ReadContext(const Context& ctx) {
  tcpip::PacketBufferPtr pkt;
  bool ok = false;
  if (Select(Recv(c_, &pkt, &ok), Recv(ctx.Done())) != 0) return {};
  if (!ok) return {};
  return pkt;
}

void queue::Close() {
  // Writers blocked on a full queue hold the read lock: wake them first.
  std::call_once(closeOnce_, [this] { closedCh_.Close(); });
  WriterLock lk(mu_);
  if (!closed_) {
    c_.Close();
    closed_ = true;
  }
}

int queue::Drain() {
  int n = 0;
  tcpip::PacketBufferPtr pkt;
  bool ok = false;
  while (c_.TryRecv(&pkt, &ok) && ok) {
    pkt.Release();
    n++;
  }
  return n;
}

linkEndpoint::linkEndpoint(uint32_t mtu, Router router) : router_(std::move(router)), mtu_(mtu) {
  for (size_t i = 1; i < queues_.size(); i++) queues_[i] = std::make_unique<queue>();
}

void linkEndpoint::Attach(tcpip::NetworkDispatcher* d) {
  WriterLock lk(mu_);
  dispatcher_ = d;
}

Result<size_t> linkEndpoint::WritePackets(std::span<const tcpip::PacketBufferPtr> pkts) {
  size_t n = 0;
  for (const tcpip::PacketBufferPtr& pkt : pkts) {
    const int q = router_(pkt);
    if (q == 0) {
      n++;
      continue;
    }
    if (q < 0 || q >= kOutboundQueueLimit) {
      Fatal(Sprintf("linkEndpoint.outboundQueueRouter returned %v which is outside outboundQueueLimit(%v)", q,
                    kOutboundQueueLimit));
    }
    if (Error err = queues_[static_cast<size_t>(q)]->Write(pkt)) {
      if (Is(err, tcpip::ErrNoBufferSpace()) || n > 0) return n;
      return err;
    }
    n++;
  }
  return n;
}

tcpip::PacketBufferPtr linkEndpoint::ReadContext(const Context& ctx, int n) {
  if (n <= 0 || n >= kOutboundQueueLimit) Fatal(Sprintf("linkEndpoint.ReadContext: queue %v out of range", n));
  return queues_[static_cast<size_t>(n)]->ReadContext(ctx);
}

bool linkEndpoint::injectInbound(packet::Parsed& p) {
  // Delivery runs under the read lock, so that Attach(nullptr) waits for it.
  ReaderLock lk(mu_);
  if (dispatcher_ == nullptr) return false;
  tcpip::PacketBufferPtr pkt = gro::RXChecksumOffload(&p);
  if (!pkt) return false;
  dispatcher_->DeliverNetworkPacket(pkt->network_protocol, pkt);
  return true;
}

void linkEndpoint::DeliverNetworkPacket(uint16_t protocol, const tcpip::PacketBufferPtr& pkt) {
  ReaderLock lk(mu_);
  if (dispatcher_ != nullptr) dispatcher_->DeliverNetworkPacket(protocol, pkt);
}

bool linkEndpoint::DeliverLoopback(tcpip::PacketBufferPtr pkt) {
  ReaderLock lk(mu_);
  if (dispatcher_ == nullptr) {
    pkt.Release();
    return false;
  }
  tcpip::PacketBufferPtr copy = tcpip::NewPacketBufferFrom(pkt->bytes());
  copy->network_protocol = pkt->network_protocol;
  copy->checksum_validated = true;
  pkt.Release();
  dispatcher_->DeliverNetworkPacket(copy->network_protocol, copy);
  return true;
}

void linkEndpoint::CloseQueues() {
  for (size_t i = 1; i < queues_.size(); i++) queues_[i]->Close();
}

void linkEndpoint::Close() {
  // Writers may hold the read lock while blocked on a full queue.
  CloseQueues();
  Attach(nullptr);
  Drain();
}

int linkEndpoint::Drain() {
  int n = 0;
  for (size_t i = 1; i < queues_.size(); i++) n += queues_[i]->Drain();
  return n;
}

}  // namespace halvern::netstack
