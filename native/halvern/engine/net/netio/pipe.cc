/*
 * Joins two connection ends in memory through two Streams, one for each direction; the ends hold
 * them crosswise, so one's output is the other's input. Reads and writes move bytes through a
 * Stream's buffer under its mutex and sleep on its condition variable. Every change to the buffer,
 * a closed flag or a deadline signals all waiters, which then test their condition again.
 */
#include "net/netio/pipe.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "base/mutex.h"

namespace halvern::netio {
namespace {

// "io: read/write on closed pipe"
const Error& ErrClosedPipe() {
  // Allocated once and never destroyed, so the reference stays valid during process exit.
  static const Error& e = *new Error(Error::New("io: read/write on closed pipe"));
  return e;
}

// One direction of the pipe.
struct Stream {
  // Readers and writers wait on the same cv, hence SignalAll throughout: waking a single task
  // could pick one that cannot go on.
  Mutex mu;
  CondVar cv;
  std::deque<uint8_t> buf HV_GUARDED_BY(mu);
  size_t pending HV_GUARDED_BY(mu) = 0;  // bytes the writer waits to see taken
  bool write_closed HV_GUARDED_BY(mu) = false;  // writer end finished: EOF
  bool read_closed HV_GUARDED_BY(mu) = false;   // reader end closed
  Time read_deadline HV_GUARDED_BY(mu);
  Time write_deadline HV_GUARDED_BY(mu);
};

// Waits on s.cv until pred or the deadline; false on timeout. pred runs with
// s.mu held, which the analysis cannot follow into the template.
template <typename Pred>
bool WaitFor(Stream& s, const Time& deadline_ref, Pred pred) HV_REQUIRES(s.mu) HV_NO_THREAD_SAFETY_ANALYSIS {
  // The deadline is a reference and is read again after each wake-up, so one set during a wait
  // takes effect. A zero deadline waits without limit. The condition is tested first, so data
  // already there is returned even when the deadline has passed.
  while (!pred()) {
    if (deadline_ref.IsZero()) {
      s.cv.Wait(s.mu);
      continue;
    }
    const Duration left = deadline_ref.Sub(Time::Now());
    if (left <= Duration::zero()) return false;
    s.cv.WaitUntil(s.mu, std::chrono::steady_clock::now() + left);
  }
  return true;
}

// One end of the pipe. Its Close ends both directions, while CloseWrite ends only the outgoing
// one.
class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<Stream> in, std::shared_ptr<Stream> out, size_t cap, std::string name)
      : in_(std::move(in)), out_(std::move(out)), cap_(cap), name_(std::move(name)) {}
  ~PipeEnd() override { (void)Close(); }

  Result<size_t> Read(std::span<uint8_t> p) override {
    Stream& s = *in_;
    MutexLock lk(s.mu);
    if (s.read_closed) return ErrClosed();
    if (p.empty()) return size_t{0};
    const bool ok = WaitFor(s, s.read_deadline, [&]() HV_REQUIRES(s.mu) {
      return !s.buf.empty() || s.write_closed || s.read_closed;
    });
    // Tested before the buffer: once this end is closed, bytes still queued are not handed out.
    if (s.read_closed) return ErrClosed();
    if (!ok && s.buf.empty()) return ErrTimeout();
    // End of stream is reported only after the bytes written before the close have been read.
    if (s.buf.empty()) return ErrEOF();
    const size_t n = std::min(p.size(), s.buf.size());
    std::copy_n(s.buf.begin(), n, p.begin());
    s.buf.erase(s.buf.begin(), s.buf.begin() + static_cast<ptrdiff_t>(n));
    s.cv.SignalAll();
    return n;
  }

  Result<size_t> Write(std::span<const uint8_t> p) override {
    Stream& s = *out_;
    MutexLock lk(s.mu);
    size_t done = 0;
    while (done < p.size()) {
      auto err = [&]() HV_REQUIRES(s.mu) -> Error {
        // closed_ tells a write after this end's Close from one after CloseWrite alone.
        if (s.write_closed) return closed_ ? ErrClosed() : ErrClosedPipe();
        if (s.read_closed) return ErrClosedPipe();
        return Error();
      };
      if (Error e = err()) return e;
      // With capacity 4 and 3 bytes queued, room is 1: a 3-byte write queues one byte, then waits
      // for the reader. With capacity 0 everything left goes in at once.
      const size_t room = cap_ == 0 ? p.size() - done : cap_ - std::min(cap_, s.buf.size());
      if (room == 0) {
        if (!WaitFor(s, s.write_deadline, [&]() HV_REQUIRES(s.mu) {
              return s.buf.size() < cap_ || s.write_closed || s.read_closed;
            })) {
          return ErrTimeout();
        }
        continue;
      }
      const size_t n = std::min(room, p.size() - done);
      s.buf.insert(s.buf.end(), p.begin() + static_cast<ptrdiff_t>(done),
                   p.begin() + static_cast<ptrdiff_t>(done + n));
      done += n;
      s.cv.SignalAll();
      if (cap_ == 0) {
        // Synchronous: wait until the reader has taken everything.
        if (!WaitFor(s, s.write_deadline, [&]() HV_REQUIRES(s.mu) {
              return s.buf.empty() || s.read_closed || s.write_closed;
            })) {
          return ErrTimeout();
        }
        // Bytes remain only if an end closed before the reader took them all, so the write fails.
        if (!s.buf.empty()) return err() ? err() : ErrClosedPipe();
      }
    }
    return done;
  }

  Error Close() override {
    {
      // The two locks are taken one after the other, never together. The peer holds the same
      // Streams in the opposite roles, so nesting them could deadlock when both ends close at
      // once.
      MutexLock lk(in_->mu);
      // Only this end's Close sets in_->read_closed, so the flag also marks a repeated Close.
      if (in_->read_closed) return ErrClosed();
      in_->read_closed = true;
      in_->cv.SignalAll();
    }
    MutexLock lk(out_->mu);
    closed_ = true;
    out_->write_closed = true;
    out_->cv.SignalAll();
    return Error();
  }

  Error CloseWrite() override {
    MutexLock lk(out_->mu);
    if (out_->write_closed) return ErrClosed();
    out_->write_closed = true;
    out_->cv.SignalAll();
    return Error();
  }

  Error SetReadDeadline(Time t) override {
    MutexLock lk(in_->mu);
    if (in_->read_closed) return ErrClosed();
    in_->read_deadline = t;
    in_->cv.SignalAll();
    return Error();
  }
  Error SetWriteDeadline(Time t) override {
    MutexLock lk(out_->mu);
    if (closed_) return ErrClosed();
    out_->write_deadline = t;
    out_->cv.SignalAll();
    return Error();
  }
  Addr LocalAddr() const override { return {"pipe", {}, name_}; }
  Addr RemoteAddr() const override { return {"pipe", {}, "pipe"}; }

 private:
  std::shared_ptr<Stream> in_, out_;
  const size_t cap_;
  const std::string name_;
  bool closed_ = false;  // guarded by out_->mu
};

}  // namespace

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pipe(size_t capacity) {
  // ab carries the first end's output and ba the second's.
  auto ab = std::make_shared<Stream>();
  auto ba = std::make_shared<Stream>();
  return {std::make_shared<PipeEnd>(ba, ab, capacity, "pipe"), std::make_shared<PipeEnd>(ab, ba, capacity, "pipe")};
}

}  // namespace halvern::netio
