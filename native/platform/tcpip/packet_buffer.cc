#include "platform/tcpip/packet_buffer.h"

#include <cstring>
#include <mutex>
#include <new>

#include "base/check.h"

namespace halvern::tcpip {

// Size classes: a standard MTU packet, and anything up to the IP maximum.
class PacketPool {
 public:
  static constexpr size_t kClassSize[2] = {2048, 65536 + 256};
  // Free buffers kept per class; beyond that they go back to the heap.
  static constexpr size_t kMaxFree[2] = {16384, 256};

  static PacketPool& Get() {
    static PacketPool* pool = new PacketPool();  // never destroyed: buffers may outlive statics
    return *pool;
  }

  PacketBufferPtr New(size_t need) {
    HV_CHECK(need <= kClassSize[1], "packet buffer too large");
    const int c = need <= kClassSize[0] ? 0 : 1;
    PacketBuffer* b = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (free_[c] != nullptr) {
        b = free_[c];
        free_[c] = b->next_free_;
        --nfree_[c];
      }
    }
    if (b == nullptr) {
      auto* mem = static_cast<uint8_t*>(::operator new(kClassSize[c]));
      b = new PacketBuffer(mem, kClassSize[c], c);
    }
    b->network_protocol = 0;
    b->checksum_validated = false;
    b->next_free_ = nullptr;
    live_.fetch_add(1, std::memory_order_relaxed);
    return PacketBufferPtr(b);
  }

  void Free(PacketBuffer* b) {
    live_.fetch_sub(1, std::memory_order_relaxed);
    const int c = b->size_class_;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (nfree_[c] < kMaxFree[c]) {
        b->next_free_ = free_[c];
        free_[c] = b;
        ++nfree_[c];
        return;
      }
    }
    ::operator delete(b->buf_);
    delete b;
  }

  int64_t Live() const { return live_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  PacketBuffer* free_[2] = {nullptr, nullptr};
  size_t nfree_[2] = {0, 0};
  std::atomic<int64_t> live_{0};
};

void PacketBufferPtr::Release() {
  if (p_ == nullptr) return;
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
  uint8_t* p = buf_ + tail_;
  tail_ += n;
  return p;
}

void PacketBuffer::Append(std::span<const uint8_t> b) {
  if (!b.empty()) std::memcpy(Append(b.size()), b.data(), b.size());
}

void PacketBuffer::TrimFront(size_t n) {
  HV_CHECK(n <= size(), "packet buffer trim past end");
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
