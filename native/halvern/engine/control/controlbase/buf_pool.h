// File: control/controlbase/buf_pool.h
//
// The process-wide pool of 4096-byte record buffers (`bufPool`). A
// connection takes one while it seals a record or assembles an incoming one
// and gives it back as soon as it has nothing buffered, so an idle
// connection holds none. The pool keeps at most kMaxIdleBuffers free
// buffers; more are freed. Any task may take and give back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "control/controlbase/messages.h"

namespace halvern::controlbase {

using maxMsgBuffer = std::array<uint8_t, kMaxMessageSize>;

// A buffer of the pool; goes back to it when destroyed or reset.
class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&& o) noexcept : buf_(std::move(o.buf_)) {}
  PooledBuffer& operator=(PooledBuffer&& o) noexcept;
  ~PooledBuffer() { reset(); }

  // A buffer from the pool, or a new one when the pool is empty.
  static PooledBuffer Get();

  explicit operator bool() const { return buf_ != nullptr; }
  uint8_t* data() { return buf_->data(); }
  // Gives the buffer back; the handle is then empty.
  void reset();

 private:
  std::unique_ptr<maxMsgBuffer> buf_;
};

inline constexpr size_t kMaxIdleBuffers = 256;

// Free buffers held by the pool now (for tests).
size_t IdleBuffersForTest();

}  // namespace halvern::controlbase
