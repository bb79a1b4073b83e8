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
// Batches each direction owns, so at most this many are in flight between its
// I/O task and its workers. Enough that every hand-off's wake-up is hidden
// behind batches already under way; fewer left the TUN reader waiting for a
// free batch while its device queue filled.
inline constexpr size_t kPipelineDepth = 8;
// A batch of at most this many bytes is carried through by the task that
// read it: sealing or opening it costs less
// than waking a worker, and keystrokes, pings and ACKs skip that wake-up.
inline constexpr size_t kInlineBatchBytes = 8192;

}  // namespace halvern::wireguard
