// File: halvern/bridge/relay.h
//
// Two-way byte relays between a local and a remote stream, shared by port
// forwards, ingress forwards, the local proxy and the subnet fallback.
// Copies use 64 KiB buffers from one pool. A relay ends when either
// direction ends (no half-close is carried), when its context ends, or when
// it has been idle both ways for `idle_limit`; both streams are then shut
// down, the copies joined, and the caller closes the streams.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/time.h"
#include "net/netio/conn.h"
#include "qvtime/clock.h"
#include "runtime/context.h"

namespace halvern::bridge {

inline constexpr size_t kCopyBufSize = 65536;
using CopyBuf = std::array<uint8_t, kCopyBufSize>;

// Buffers come back to the pool when the handle goes.
std::shared_ptr<CopyBuf> GetCopyBuf();
// Buffers made so far (for tests and benchmarks).
int64_t CopyBufsMade();

struct RelayOptions {
  Context ctx;
  std::shared_ptr<qvtime::Clock> clock;  // none: the system clock
  Duration idle_limit{};                 // 0: no idle limit
  // Called every `keep_every` while the relay runs.
  Duration keep_every{};
  std::function<void()> keep;
  // Bytes already read from `a`, sent to `b` before the copy starts.
  std::string a_pending;
};

// kNoTask: a copy could not start; the streams are shut down at once.
enum class RelayEnd { kStream, kContext, kIdle, kNoTask };

RelayEnd Relay(const std::shared_ptr<netio::Conn>& a, const std::shared_ptr<netio::Conn>& b, RelayOptions opts);

}  // namespace halvern::bridge
