// File: platform/tcpip/byte_ring.h
//
// `ByteRing`: the bytes of a TCP send or receive buffer. It holds `size()`
// bytes starting at the read position, within a logical `limit()`; bytes may
// also be written ahead of the end (data received out of order) and made part
// of the contents later with `Commit`. Storage grows on demand up to the
// limit, so an idle connection costs little; once grown it is reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvern::tcpip {

class ByteRing {
 public:
  explicit ByteRing(size_t limit = 0) : limit_(limit) {}

  size_t size() const { return size_; }
  size_t limit() const { return limit_; }
  size_t free() const { return limit_ > size_ ? limit_ - size_ : 0; }
  bool empty() const { return size_ == 0; }
  // Bytes of storage held.
  size_t capacity() const { return buf_.size(); }
  // Changes the limit; it never drops held bytes (a smaller limit than size()
  // just leaves no free space).
  void SetLimit(size_t limit) { limit_ = limit; }

  // Appends as much of b as fits; returns how much.
  size_t Append(std::span<const uint8_t> b);
  // Writes b at `offset` bytes after the read position without changing
  // size(); offset + b.size() must not exceed limit().
  void WriteAt(size_t offset, std::span<const uint8_t> b);
  // Extends the contents by n bytes written earlier with WriteAt.
  void Commit(size_t n) { size_ += n; }
  // Copies n bytes starting `offset` bytes after the read position.
  void CopyOut(size_t offset, uint8_t* dst, size_t n) const;
  // Copies out and consumes up to dst.size() bytes; returns how many.
  size_t Read(std::span<uint8_t> dst);
  void Consume(size_t n);
  // Releases the storage when empty (for idle or closed connections).
  void Shrink();

 private:
  void Reserve(size_t need);

  std::vector<uint8_t> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
  size_t limit_;
};

}  // namespace halvern::tcpip
