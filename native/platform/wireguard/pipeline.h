// File: platform/wireguard/pipeline.h
//
// Buffer and batch sizes shared by the device's send and receive pipelines.
#pragma once

#include <cstddef>

#include "platform/wireguard/messages.h"

namespace halvern::wireguard {

inline constexpr size_t kHeader = kMessageTransportHeaderSize;
// A buffer holds a header, the largest packet, padding and the tag.
inline constexpr size_t kBufSize = kHeader + 65535 + kPaddingMultiple + kAeadTagSize;
inline constexpr size_t kMaxBatch = 128;
// A receive buffer holds the largest UDP payload, which a coalesced read of
// several datagrams may fill.
inline constexpr size_t kRecvBufSize = 65536;
// Batches in flight between the two tasks of each direction.
inline constexpr size_t kPipelineDepth = 4;

}  // namespace halvern::wireguard
