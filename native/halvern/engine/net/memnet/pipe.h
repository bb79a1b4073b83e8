// File: net/memnet/pipe.h
//
// One direction of an in-memory connection: a bounded byte queue with one
// reading side and one writing side. A writer that finds the queue full waits
// for the reader, so a slow reader slows the writer instead of growing memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"

namespace halvern::memnet {

class Pipe {
 public:
  Pipe(std::string name, size_t max_buf) : name_(std::move(name)), max_buf_(max_buf) {}
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // At least one byte, or: netio::ErrTimeout() once the read deadline has
  // passed (even with bytes waiting), netio::ErrEOF() once closed and drained.
  // An empty buf returns 0 at once.
  Result<size_t> Read(std::span<uint8_t> buf) HV_EXCLUDES(mu_);
  // Everything, waiting for room as needed; netio::ErrClosed() once closed,
  // netio::ErrTimeout() once the write deadline has passed, with the count
  // written before.
  Result<size_t> Write(std::span<const uint8_t> buf) HV_EXCLUDES(mu_);
  // Wakes every waiter; bytes already written stay readable. Always succeeds.
  Error Close() HV_EXCLUDES(mu_);
  // The zero Time means none. A change wakes every waiter.
  Error SetReadDeadline(Time t) HV_EXCLUDES(mu_);
  Error SetWriteDeadline(Time t) HV_EXCLUDES(mu_);

  const std::string& name() const { return name_; }

 private:
  size_t UnreadLocked() const HV_REQUIRES(mu_) { return buf_.size() - read_pos_; }
  // Waits for a signal, or until `deadline` when set.
  void WaitLocked(const Time& deadline) HV_REQUIRES(mu_);

  const std::string name_;
  const size_t max_buf_;
  Mutex mu_;
  CondVar cnd_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  std::vector<uint8_t> buf_ HV_GUARDED_BY(mu_);
  size_t read_pos_ HV_GUARDED_BY(mu_) = 0;
  Time read_deadline_ HV_GUARDED_BY(mu_);
  Time write_deadline_ HV_GUARDED_BY(mu_);
};

std::shared_ptr<Pipe> NewPipe(std::string name, size_t max_buf);

}  // namespace halvern::memnet
