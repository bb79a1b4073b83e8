/*
 * Carries packets between two ends: a write passes the sender's filter and lands in the peer's
 * inbox, from which the peer's task or Pump hands it to the attached dispatcher. Each end's mu_
 * covers its queue and counters, and is released before the filter, the peer or the dispatcher is
 * called, so two ends writing to each other cannot deadlock on it.
 */
#include "platform/tcpip/memory_link.h"

#include "platform/tcpip/errors.h"

namespace halvern::tcpip {

std::pair<std::shared_ptr<MemoryLink>, std::shared_ptr<MemoryLink>> MemoryLink::Pair(Options opts) {
  std::shared_ptr<MemoryLink> a(new MemoryLink(opts));
  std::shared_ptr<MemoryLink> b(new MemoryLink(opts));
  // The ends refer to each other weakly, so neither keeps the other alive. Both links are set
  // before any task starts.
  a->peer_ = b;
  b->peer_ = a;
  if (!opts.manual) {
    for (MemoryLink* l : {a.get(), b.get()}) {
      l->task_ = Go("memlink", [l] { l->RunDelivery(); });
    }
  }
  return {a, b};
}

MemoryLink::~MemoryLink() {
  Close();
  task_.Join();
}

void MemoryLink::SetFilter(Filter f) {
  MutexLock lk(mu_);
  filter_ = std::move(f);
}

size_t MemoryLink::Pending() {
  MutexLock lk(mu_);
  return inbox_.size();
}

uint64_t MemoryLink::PacketsSent() {
  MutexLock lk(mu_);
  return sent_;
}

void MemoryLink::Attach(NetworkDispatcher* d) {
  // Waits for a delivery in progress, which holds this lock shared; calling Attach from inside
  // that delivery would therefore deadlock.
  WriterLock lk(attach_mu_);
  dispatcher_ = d;
}

void MemoryLink::Close() {
  std::deque<PacketBufferPtr> drop;
  {
    MutexLock lk(mu_);
    closed_ = true;
    drop.swap(inbox_);
  }
  cv_.SignalAll();
}

void MemoryLink::Enqueue(const PacketBufferPtr& p) {
  {
    MutexLock lk(mu_);
    if (closed_ || inbox_.size() >= opts_.queue_limit) return;
    inbox_.push_back(p);
  }
  cv_.Signal();
}

Result<size_t> MemoryLink::WritePackets(std::span<const PacketBufferPtr> pkts) {
  Filter f;
  {
    MutexLock lk(mu_);
    if (closed_) return ErrClosedForSend();
    f = filter_;
  }
  auto peer = peer_.lock();
  size_t n = 0;
  for (const auto& p : pkts) {
    // Filtered packets count as taken: three packets with one filtered return 3 but raise sent_ by
    // 2.
    ++n;
    if (f && !f(p)) continue;
    {
      MutexLock lk(mu_);
      ++sent_;
    }
    if (peer) peer->Enqueue(p);
  }
  return n;
}

size_t MemoryLink::DeliverSome(size_t max) {
  size_t n = 0;
  while (n < max) {
    PacketBufferPtr p;
    {
      MutexLock lk(mu_);
      if (inbox_.empty()) break;
      p = std::move(inbox_.front());
      inbox_.pop_front();
    }
    ReaderLock lk(attach_mu_);
    // Without a dispatcher the packet is discarded, yet still counted.
    if (dispatcher_ != nullptr) dispatcher_->DeliverNetworkPacket(p->network_protocol, p);
    ++n;
  }
  return n;
}

size_t MemoryLink::Pump() {
  auto peer = peer_.lock();
  size_t total = 0;
  // Delivering may queue replies on either end, so only a pass that moves nothing ends the loop.
  for (;;) {
    size_t n = DeliverSome(SIZE_MAX);
    if (peer) n += peer->DeliverSome(SIZE_MAX);
    if (n == 0) return total;
    total += n;
  }
}

void MemoryLink::RunDelivery() {
  for (;;) {
    {
      MutexLock lk(mu_);
      cv_.Wait(mu_, [&]() HV_REQUIRES(mu_) { return closed_ || !inbox_.empty(); });
      if (closed_) return;
    }
    DeliverSome(64);
  }
}

}  // namespace halvern::tcpip
