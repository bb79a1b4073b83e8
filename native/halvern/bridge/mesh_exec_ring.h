// File: halvern/bridge/mesh_exec_ring.h
//
// `MeshExecOutputRing`: the newest megabyte of a resumable terminal's
// output, its bytes numbered by 64-bit offsets from 0, so that a later
// connection replays exactly what its client missed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvern::bridge {

inline constexpr size_t kMeshExecRingBytes = 1 << 20;

// The newest kMeshExecRingBytes of a stream whose bytes are numbered from 0.
class MeshExecOutputRing {
 public:
  void Append(std::span<const uint8_t> b);
  int64_t next() const { return next_; }
  int64_t oldest() const { return next_ - static_cast<int64_t>(buf_.size()); }
  // The bytes from offset `from` (oldest() .. next()) to the newest.
  std::vector<uint8_t> CopyFrom(int64_t from) const;

 private:
  std::vector<uint8_t> buf_;
  size_t head_ = 0;  // index of the oldest byte once buf_ is full
  int64_t next_ = 0;
};

}  // namespace halvern::bridge
