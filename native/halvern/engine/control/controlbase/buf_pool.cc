/*
 * Lends fixed-size byte buffers from a mutex-guarded stack through an owning handle, which gives
 * its buffer back when reset, assigned over or destroyed.
 */
#include "control/controlbase/buf_pool.h"

#include <vector>

#include "base/mutex.h"

namespace halvern::controlbase {
namespace {

class BufPool {
 public:
  std::unique_ptr<maxMsgBuffer> Get() {
    {
      MutexLock l(mu_);
      if (!free_.empty()) {
        std::unique_ptr<maxMsgBuffer> b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique<maxMsgBuffer>();
  }
  void Put(std::unique_ptr<maxMsgBuffer> b) {
    MutexLock l(mu_);
    // With 256 buffers idle, b is not stored; it is freed as the parameter dies, after the lock is
    // released.
    if (free_.size() < kMaxIdleBuffers) free_.push_back(std::move(b));
  }
  size_t Idle() {
    MutexLock l(mu_);
    return free_.size();
  }

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<maxMsgBuffer>> free_ HV_GUARDED_BY(mu_);
};

BufPool& bufPool() {
  // The pool is never destroyed, so a handle that dies during static destruction can still give
  // its buffer back.
  static BufPool& p = *new BufPool();
  return p;
}

}  // namespace

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& o) noexcept {
  if (this != &o) {
    reset();
    buf_ = std::move(o.buf_);
  }
  return *this;
}

PooledBuffer PooledBuffer::Get() {
  PooledBuffer b;
  b.buf_ = bufPool().Get();
  return b;
}

void PooledBuffer::reset() {
  if (buf_) bufPool().Put(std::move(buf_));
}

size_t IdleBuffersForTest() { return bufPool().Idle(); }

}  // namespace halvern::controlbase
