/*
 * Stores the contents circularly: the byte at a logical offset sits at head_ + offset, modulo the
 * storage size. Append writes through WriteAt, which grows the storage first, and Read is CopyOut
 * followed by Consume, which only moves head_. Nothing here locks, so callers must serialise
 * access.
 */
#include "platform/tcpip/byte_ring.h"

#include <algorithm>
#include <cstring>

#include "base/check.h"

namespace halvern::tcpip {

void ByteRing::Reserve(size_t need) {
  if (need <= buf_.size()) return;
  size_t cap = std::max<size_t>(buf_.size() * 2, 16384);
  cap = std::max(cap, need);
  // The cap stops doubling at the limit: with 16384 bytes held and a limit of 20000, a need of
  // 16385 doubles to 32768 and is cut to 20000.
  cap = std::min(cap, std::max(limit_, need));
  std::vector<uint8_t> nb(cap);
  // Linearise everything up to the old capacity (held and ahead-written bytes).
  const size_t old = buf_.size();
  if (old > 0) {
    const size_t first = old - head_;
    std::memcpy(nb.data(), buf_.data() + head_, first);
    std::memcpy(nb.data() + first, buf_.data(), head_);
  }
  buf_.swap(nb);
  head_ = 0;
}

void ByteRing::WriteAt(size_t offset, std::span<const uint8_t> b) {
  HV_CHECK(offset + b.size() <= std::max(limit_, size_), "ByteRing write beyond limit");
  Reserve(offset + b.size());
  const size_t cap = buf_.size();
  size_t pos = (head_ + offset) % cap;
  const uint8_t* src = b.data();
  size_t n = b.size();
  while (n > 0) {
    const size_t chunk = std::min(n, cap - pos);
    std::memcpy(buf_.data() + pos, src, chunk);
    src += chunk;
    n -= chunk;
    pos = (pos + chunk) % cap;
  }
}

size_t ByteRing::Append(std::span<const uint8_t> b) {
  const size_t n = std::min(b.size(), free());
  if (n == 0) return 0;
  WriteAt(size_, b.first(n));
  size_ += n;
  return n;
}

void ByteRing::CopyOut(size_t offset, uint8_t* dst, size_t n) const {
  HV_CHECK(offset + n <= size_, "ByteRing read beyond contents");
  // Storage may still be empty here, and the modulo below would then divide by zero.
  if (n == 0) return;
  const size_t cap = buf_.size();
  size_t pos = (head_ + offset) % cap;
  while (n > 0) {
    const size_t chunk = std::min(n, cap - pos);
    std::memcpy(dst, buf_.data() + pos, chunk);
    dst += chunk;
    n -= chunk;
    pos = (pos + chunk) % cap;
  }
}

size_t ByteRing::Read(std::span<uint8_t> dst) {
  const size_t n = std::min(dst.size(), size_);
  CopyOut(0, dst.data(), n);
  Consume(n);
  return n;
}

void ByteRing::Consume(size_t n) {
  HV_CHECK(n <= size_, "ByteRing consume beyond contents");
  if (n == 0) return;
  head_ = (head_ + n) % buf_.size();
  size_ -= n;
}

void ByteRing::Shrink() {
  if (size_ != 0) return;
  // clear() would keep the capacity; swapping with a temporary frees it.
  std::vector<uint8_t>().swap(buf_);
  head_ = 0;
}

}  // namespace halvern::tcpip
