#include "halvern/bridge/mesh_exec_ring.h"

#include <algorithm>
#include <cstring>

namespace halvern::bridge {

void MeshExecOutputRing::Append(std::span<const uint8_t> b) {
  next_ += b.size();
  if (b.size() >= kMeshExecRingBytes) {
    buf_.assign(b.end() - kMeshExecRingBytes, b.end());
    head_ = 0;
    return;
  }
  if (buf_.size() < kMeshExecRingBytes) {
    const size_t n = std::min(kMeshExecRingBytes - buf_.size(), b.size());
    buf_.insert(buf_.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(n));
    b = b.subspan(n);
  }
  // Full: the oldest bytes give way at head_.
  while (!b.empty()) {
    const size_t n = std::min(b.size(), kMeshExecRingBytes - head_);
    std::memcpy(buf_.data() + head_, b.data(), n);
    head_ = (head_ + n) % kMeshExecRingBytes;
    b = b.subspan(n);
  }
}

std::vector<uint8_t> MeshExecOutputRing::CopyFrom(int64_t from) const {
  const size_t skip = static_cast<size_t>(from - oldest());
  std::vector<uint8_t> out(buf_.size() - skip);
  if (out.empty()) return out;
  const size_t start = (head_ + skip) % buf_.size();
  const size_t first = std::min(out.size(), buf_.size() - start);
  std::memcpy(out.data(), buf_.data() + start, first);
  std::memcpy(out.data() + first, buf_.data(), out.size() - first);
  return out;
}

}  // namespace halvern::bridge
