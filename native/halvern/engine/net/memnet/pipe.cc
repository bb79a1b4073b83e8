/*
 * Moves bytes from writers to readers through one vector guarded by mu_, with read_pos_ marking
 * how much of its front is already consumed. Read and Write each loop under the lock: check the
 * state, act if possible, otherwise sleep in WaitLocked and check again. Whatever can change a
 * sleeper's answer, be it data, room, closing or a new deadline, is followed by SignalAll on the
 * one condition variable.
 */
#include "net/memnet/pipe.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "net/netio/conn.h"

namespace halvern::memnet {
namespace {

bool Expired(const Time& deadline) { return !deadline.IsZero() && !deadline.After(Time::Now()); }

}  // namespace

std::shared_ptr<Pipe> NewPipe(std::string name, size_t max_buf) {
  return std::make_shared<Pipe>(std::move(name), max_buf);
}

void Pipe::WaitLocked(const Time& deadline) {
  if (deadline.IsZero()) {
    cnd_.Wait(mu_);
    return;
  }
  // Only the remaining time carries over to the steady clock. Callers recheck every condition on
  // return, so an early wakeup just loops.
  cnd_.WaitUntil(mu_, std::chrono::steady_clock::now() + deadline.Sub(Time::Now()));
}

Result<size_t> Pipe::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  MutexLock lk(mu_);
  for (;;) {
    if (Expired(read_deadline_)) return netio::ErrTimeout();
    if (const size_t unread = UnreadLocked(); unread > 0) {
      const size_t n = std::min(unread, buf.size());
      std::memcpy(buf.data(), buf_.data() + read_pos_, n);
      read_pos_ += n;
      // Reader and writer share one condition variable, so waking one waiter
      // could wake another reader and leave the writer asleep.
      cnd_.SignalAll();
      return n;
    }
    buf_.clear();
    read_pos_ = 0;
    // Tested after the unread bytes, so a closed pipe is drained before it reports the end.
    if (closed_) return netio::ErrEOF();
    WaitLocked(read_deadline_);
  }
}

Result<size_t> Pipe::Write(std::span<const uint8_t> buf) {
  MutexLock lk(mu_);
  size_t done = 0;
  while (done < buf.size()) {
    if (closed_) return Result<size_t>(netio::ErrClosed());
    if (Expired(write_deadline_)) return Result<size_t>(netio::ErrTimeout());
    const size_t room = max_buf_ - std::min(max_buf_, UnreadLocked());
    if (room == 0) {
      WaitLocked(write_deadline_);
      continue;
    }
    // With max_buf_ 10 and 7 bytes unread, a 5-byte write queues 3, waits, then queues 2 once a
    // read has made room.
    const size_t n = std::min(room, buf.size() - done);
    // Drop what was read rather than grow, so the buffer stays near max_buf.
    if (read_pos_ > 0 && buf_.size() + n > buf_.capacity()) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(read_pos_));
      read_pos_ = 0;
    }
    buf_.insert(buf_.end(), buf.begin() + static_cast<ptrdiff_t>(done),
                buf.begin() + static_cast<ptrdiff_t>(done + n));
    done += n;
    // Signalled per chunk: a writer that went to sleep on a full queue without waking the reader
    // could leave both asleep.
    cnd_.SignalAll();
  }
  return done;
}

Error Pipe::Close() {
  MutexLock lk(mu_);
  closed_ = true;
  cnd_.SignalAll();
  return Error();
}

Error Pipe::SetReadDeadline(Time t) {
  MutexLock lk(mu_);
  // A sleeping Read waits on the old deadline until it is woken.
  read_deadline_ = t;
  cnd_.SignalAll();
  return Error();
}

Error Pipe::SetWriteDeadline(Time t) {
  MutexLock lk(mu_);
  write_deadline_ = t;
  cnd_.SignalAll();
  return Error();
}

}  // namespace halvern::memnet
