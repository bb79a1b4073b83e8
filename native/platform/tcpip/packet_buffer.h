// File: platform/tcpip/packet_buffer.h
//
// `PacketBuffer`: one packet's bytes with room in front for the headers that
// lower layers prepend, reference-counted so that a link, a queue and the
// stack can share it without copies. Whoever holds a `PacketBufferPtr` holds
// one reference; the last one returns the buffer to a process-wide pool, so
// the steady state allocates nothing per packet.
//
// A buffer is written by one task at a time (its creator, before it is
// shared); once shared it is read-only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace halvern::tcpip {

class PacketBuffer {
 public:
  // Room kept in front of the payload for IP and transport headers.
  static constexpr size_t kDefaultHeadroom = 128;

  uint8_t* data() { return buf_ + head_; }
  const uint8_t* data() const { return buf_ + head_; }
  size_t size() const { return tail_ - head_; }
  std::span<uint8_t> bytes() { return {data(), size()}; }
  std::span<const uint8_t> bytes() const { return {data(), size()}; }
  size_t headroom() const { return head_; }
  size_t tailroom() const { return cap_ - tail_; }
  // The bytes this buffer occupies, whatever part of them the packet uses.
  size_t capacity() const { return cap_; }

  // Grows the packet at the front by n bytes (n <= headroom) and returns them.
  uint8_t* Prepend(size_t n);
  // Grows the packet at the back by n bytes (n <= tailroom) and returns them.
  uint8_t* Append(size_t n);
  void Append(std::span<const uint8_t> b);
  void TrimFront(size_t n);
  void TrimBack(size_t n);
  // Empties the packet, leaving `headroom` bytes in front.
  void Reset(size_t headroom);

  // The network protocol number (kEtherTypeIPv4/IPv6) or 0 when unknown.
  uint16_t network_protocol = 0;
  // Set by links whose packets were already verified (checksums need no
  // checking on input).
  bool checksum_validated = false;
  // Set by the stack on an outgoing TCP segment whose checksum field holds
  // only the pseudo-header's sum, for a link that completes it.
  bool checksum_partial = false;
  // Set by the stack on an outgoing TCP segment larger than the link's MTU,
  // for a link with kCapTxSegmentationOffload: the data of each segment the
  // link cuts from it (0: the packet goes as it is).
  uint16_t gso_size = 0;

 private:
  friend class PacketBufferPtr;
  friend class PacketPool;
  PacketBuffer(uint8_t* buf, size_t cap, int size_class) : buf_(buf), cap_(cap), size_class_(size_class) {}

  uint8_t* buf_;
  size_t cap_;
  size_t head_ = 0;
  size_t tail_ = 0;
  int size_class_;
  std::atomic<int32_t> refs_{0};
  PacketBuffer* next_free_ = nullptr;
};

// An owning reference to a PacketBuffer.
class PacketBufferPtr {
 public:
  PacketBufferPtr() = default;
  PacketBufferPtr(const PacketBufferPtr& o) : p_(o.p_) { Ref(); }
  PacketBufferPtr(PacketBufferPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PacketBufferPtr& operator=(const PacketBufferPtr& o) {
    PacketBufferPtr tmp(o);
    std::swap(p_, tmp.p_);
    return *this;
  }
  PacketBufferPtr& operator=(PacketBufferPtr&& o) noexcept {
    PacketBufferPtr tmp(std::move(o));
    std::swap(p_, tmp.p_);
    return *this;
  }
  ~PacketBufferPtr() { Release(); }

  PacketBuffer* get() const { return p_; }
  PacketBuffer* operator->() const { return p_; }
  PacketBuffer& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Drops this reference now.
  void Release();

 private:
  friend class PacketPool;
  explicit PacketBufferPtr(PacketBuffer* p) : p_(p) { Ref(); }
  void Ref() {
    if (p_) p_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  PacketBuffer* p_ = nullptr;
};

// A buffer able to hold `payload` bytes behind `headroom` bytes of headroom.
PacketBufferPtr NewPacketBuffer(size_t payload, size_t headroom = PacketBuffer::kDefaultHeadroom);
// A buffer holding a copy of b (no headroom beyond the default).
PacketBufferPtr NewPacketBufferFrom(std::span<const uint8_t> b, size_t headroom = PacketBuffer::kDefaultHeadroom);

// Number of buffers currently referenced somewhere (leak checks in tests).
int64_t LivePacketBuffers();

}  // namespace halvern::tcpip
