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
// A batch of at most this many bytes that finds no batch ahead of it is
// carried through by the task that read it: sealing or opening it costs less
// than waking a worker, and keystrokes, pings and ACKs skip that wake-up.
inline constexpr size_t kInlineBatchBytes = 8192;

}  // namespace halvern::wireguard
