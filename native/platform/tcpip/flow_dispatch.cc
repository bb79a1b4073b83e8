/*
 * Hashes each packet to a worker and gathers it in that worker's pending batch without a lock;
 * Flush then moves the batches into the queues under each worker's mutex. Run takes a whole queue
 * in one swap and delivers with the mutex released, so a slow delivery does not block queueing
 * while there is room.
 */
#include "platform/tcpip/flow_dispatch.h"

#include <algorithm>

#include "platform/tcpip/wire.h"

namespace halvern::tcpip {

size_t FlowHash(std::span<const uint8_t> ip) {
  if (ip.empty()) return 0;
  const uint8_t* p = ip.data();
  size_t addr_off, addr_len, l4;
  uint8_t proto;
  bool fragment = false;
  if ((p[0] >> 4) == 4 && ip.size() >= 20) {
    addr_off = 12;
    addr_len = 8;
    l4 = size_t(p[0] & 15) * 4;
    proto = p[9];
    // The mask keeps the more-fragments bit and the 13-bit offset but not don't-fragment: 0x4000
    // gives false, while a first fragment with 0x2000 gives true.
    fragment = (LoadBe16(p + 6) & 0x3fff) != 0;
  } else if ((p[0] >> 4) == 6 && ip.size() >= 40) {
    addr_off = 8;
    addr_len = 32;
    l4 = 40;
    // If an extension header comes first, this is its number, so the ports are left out of the
    // hash.
    proto = p[6];
  } else {
    return 0;
  }
  uint64_t h = 0xcbf29ce484222325ull ^ proto;
  for (size_t i = 0; i < addr_len; ++i) h = (h ^ p[addr_off + i]) * 0x100000001b3ull;
  // Fragments of one datagram carry ports only in the first: hash them by
  // addresses alone so they stay together.
  if (!fragment && (proto == kProtoTCP || proto == kProtoUDP) && ip.size() >= l4 + 4) {
    for (size_t i = 0; i < 4; ++i) h = (h ^ p[l4 + i]) * 0x100000001b3ull;
  }
  // Folds high bits into the low ones, which matter most to the modulo in Add.
  return static_cast<size_t>(h ^ (h >> 29));
}

FlowDispatcher::FlowDispatcher(Deliver deliver, size_t workers) : deliver_(std::move(deliver)) {
  // At least one worker exists even for 0, so Add never divides by zero.
  for (size_t i = 0; i < std::max<size_t>(workers, 1); ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) w->task = Go("net-rx", [this, wp = w.get()] { Run(*wp); });
}

FlowDispatcher::~FlowDispatcher() {
  for (auto& w : workers_) {
    MutexLock lk(w->mu);
    w->stop = true;
    w->cv.Signal();
    w->space.Signal();
  }
  for (auto& w : workers_) w->task.Join();
}

void FlowDispatcher::Add(PacketBufferPtr p) {
  Worker& w = *workers_[FlowHash(p->bytes()) % workers_.size()];
  w.pending.push_back(std::move(p));
}

void FlowDispatcher::Flush() {
  for (auto& w : workers_) {
    if (w->pending.empty()) continue;
    uint64_t waits = 0;
    {
      MutexLock lk(w->mu);
      for (auto& p : w->pending) {
        const size_t len = p->capacity();
        // An empty queue takes any packet, however large.
        while (!w->stop && !w->queue.empty() &&
               (w->queue.size() >= kQueuePackets || w->queue_bytes + len > kQueueBytes)) {
          // The worker may still be asleep, as the usual signal comes only after the whole batch;
          // without this one, both sides could wait forever.
          w->cv.Signal();
          ++waits;
          w->space.Wait(w->mu);
        }
        if (w->stop) break;
        w->queue_bytes += len;
        w->queue.push_back(std::move(p));
      }
      w->cv.Signal();
    }
    w->pending.clear();
    if (waits != 0) reader_waits_.fetch_add(waits, std::memory_order_relaxed);
  }
}

void FlowDispatcher::Run(Worker& w) {
  std::deque<PacketBufferPtr> batch;
  for (;;) {
    {
      MutexLock lk(w.mu);
      while (!w.stop && w.queue.empty()) w.cv.Wait(w.mu);
      if (w.stop) return;
      // The batch is empty here, so the swap leaves an empty queue and the byte count restarts at
      // 0.
      batch.swap(w.queue);
      w.queue_bytes = 0;
      w.space.Signal();
    }
    for (auto& p : batch) deliver_(p);
    batch.clear();
  }
}

}  // namespace halvern::tcpip
