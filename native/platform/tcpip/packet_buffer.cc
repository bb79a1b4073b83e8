/*
 * Recycles packet memory through per-class free lists and moves the head and tail marks that bound
 * a packet inside its buffer. Creating a buffer takes one from the pool and then sets its
 * headroom; dropping the last reference sends it back. Growing and trimming only shift the marks,
 * and a request that does not fit fails a check rather than reallocating.
 */
#include "platform/tcpip/packet_buffer.h"

#include <cstring>
#include <mutex>
#include <new>

#include "base/check.h"

namespace halvern::tcpip {

// Size classes in powers of two from a standard MTU packet up to the IP
// maximum: a packet read from a link is copied into the smallest that holds
// it, so a queue of mid-sized segments holds little more than their bytes.
class PacketPool {
 public:
  static constexpr size_t kClasses = 6;
  // The extra 256 bytes let a 65536-byte packet fit along with the default headroom of 128.
  static constexpr size_t kClassSize[kClasses] = {2048, 4096, 8192, 16384, 32768, 65536 + 256};
  // Free bytes kept per class; beyond that buffers go back to the heap.
  static constexpr size_t kMaxFreeBytes = 16 << 20;

  static PacketPool& Get() {
    static PacketPool* pool = new PacketPool();  // never destroyed: buffers may outlive statics
    return *pool;
  }

  // Picks the smallest class that fits: 1500 + 128 = 1628 takes 2048. The size check also keeps
  // the class search inside the table. Head and tail are left as they were, so the caller must
  // Reset.
  PacketBufferPtr New(size_t need) {
    HV_CHECK(need <= kClassSize[kClasses - 1], "packet buffer too large");
    size_t c = 0;
    while (kClassSize[c] < need) ++c;
    PacketBuffer* b = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (free_[c] != nullptr) {
        b = free_[c];
        free_[c] = b->next_free_;
        free_bytes_[c] -= kClassSize[c];
      }
    }
    if (b == nullptr) {
      auto* mem = static_cast<uint8_t*>(::operator new(kClassSize[c]));
      b = new PacketBuffer(mem, kClassSize[c], static_cast<int>(c));
    }
    // A recycled buffer still carries its last packet's marks, so they are cleared here.
    b->network_protocol = 0;
    b->checksum_validated = false;
    b->checksum_partial = false;
    b->gso_size = 0;
    b->next_free_ = nullptr;
    live_.fetch_add(1, std::memory_order_relaxed);
    // The count is zero at this point, for new and recycled buffers alike; this reference makes it
    // one.
    return PacketBufferPtr(b);
  }

  void Free(PacketBuffer* b) {
    live_.fetch_sub(1, std::memory_order_relaxed);
    const auto c = static_cast<size_t>(b->size_class_);
    {
      std::lock_guard<std::mutex> lk(mu_);
      // The limit is in bytes, so the 2048 class keeps up to 8192 buffers and the largest class
      // 255.
      if (free_bytes_[c] + kClassSize[c] <= kMaxFreeBytes) {
        b->next_free_ = free_[c];
        free_[c] = b;
        free_bytes_[c] += kClassSize[c];
        return;
      }
    }
    ::operator delete(b->buf_);
    delete b;
  }

  int64_t Live() const { return live_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  PacketBuffer* free_[kClasses] = {};
  size_t free_bytes_[kClasses] = {};
  std::atomic<int64_t> live_{0};
};

void PacketBufferPtr::Release() {
  if (p_ == nullptr) return;
  // Acquire-release ordering makes other holders' earlier accesses complete before the buffer is
  // reused.
  if (p_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) PacketPool::Get().Free(p_);
  p_ = nullptr;
}

uint8_t* PacketBuffer::Prepend(size_t n) {
  HV_CHECK(n <= head_, "packet buffer headroom exhausted");
  head_ -= n;
  return buf_ + head_;
}

uint8_t* PacketBuffer::Append(size_t n) {
  HV_CHECK(n <= tailroom(), "packet buffer tailroom exhausted");
  // The returned bytes hold whatever was there before; the caller must fill them.
  uint8_t* p = buf_ + tail_;
  tail_ += n;
  return p;
}

void PacketBuffer::Append(std::span<const uint8_t> b) {
  // An empty span may have a null pointer, which memcpy must not be given.
  if (!b.empty()) std::memcpy(Append(b.size()), b.data(), b.size());
}

void PacketBuffer::TrimFront(size_t n) {
  HV_CHECK(n <= size(), "packet buffer trim past end");
  // The trimmed bytes become headroom, available to a later Prepend.
  head_ += n;
}

void PacketBuffer::TrimBack(size_t n) {
  HV_CHECK(n <= size(), "packet buffer trim past start");
  tail_ -= n;
}

void PacketBuffer::Reset(size_t headroom) {
  HV_CHECK(headroom <= cap_, "packet buffer headroom too large");
  head_ = tail_ = headroom;
}

PacketBufferPtr NewPacketBuffer(size_t payload, size_t headroom) {
  PacketBufferPtr p = PacketPool::Get().New(payload + headroom);
  p->Reset(headroom);
  return p;
}

PacketBufferPtr NewPacketBufferFrom(std::span<const uint8_t> b, size_t headroom) {
  PacketBufferPtr p = NewPacketBuffer(b.size(), headroom);
  p->Append(b);
  return p;
}

int64_t LivePacketBuffers() { return PacketPool::Get().Live(); }

}  // namespace halvern::tcpip
