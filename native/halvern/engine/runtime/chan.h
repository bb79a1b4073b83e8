// File: runtime/chan.h
//
// `Chan<T>`: a typed first-in-first-out queue between tasks, with Go's channel
// semantics.
//   - Capacity 0 is a hand-off: a send waits until a receiver takes the value.
//     Capacity n accepts n values before a send waits.
//   - `Close` wakes every waiter: receivers drain what is buffered, then get
//     the zero value with ok = false. Sending on, or closing, a closed queue is
//     a programming error and aborts.
//   - A default-constructed `Chan` is absent (nil): operations on it block
//     forever, and in a select it takes no part.
//   - `Chan` is a handle: copies refer to the same queue, which lives as long
//     as any handle or any blocked operation.
//
// `Select` waits for the first of several sends and receives; exactly one is
// performed, chosen at random among those ready together:
//
//   int v; bool ok;
//   switch (Select(Recv(in, &v, &ok), Recv(ctx.Done()), Send(out, std::move(x)))) {
//     case 0: ...; case 1: ...; case 2: ...
//   }
//
// `TrySelect` does the same without waiting and returns -1 when no case is
// ready. A send case holds its value and moves it into the queue only when
// chosen.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace halvern {

// The element of queues that only signal.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

namespace chan_internal {

class ChanCore;

// One case of a select, type-erased.
struct CaseInfo {
  ChanCore* core;  // nullptr: absent queue, never ready
  void* elem;      // send: source T*; receive: destination T* or nullptr
  bool is_send;
  bool* ok;        // receive: set to false when the queue was closed
};

struct Sudog;

// The part of a queue that select works on; `ChanImpl<T>` supplies the
// element operations.
class ChanCore {
 public:
  explicit ChanCore(size_t cap) : cap_(cap) {}
  virtual ~ChanCore() = default;
  ChanCore(const ChanCore&) = delete;
  ChanCore& operator=(const ChanCore&) = delete;
  size_t Cap() const { return cap_; }
  size_t Len();
  void Close();
  size_t Waiting(bool senders);

 protected:
  // Element operations, called with mu_ held.
  virtual void MoveElem(void* dst, void* src) = 0;  // dst may be nullptr
  virtual void ZeroElem(void* dst) = 0;             // dst may be nullptr
  virtual void PushBuf(void* src) = 0;
  virtual void PopBuf(void* dst) = 0;  // dst may be nullptr
  virtual size_t BufLen() const = 0;

 private:
  friend struct Ops;
  struct WaitQueue {
    Sudog* head = nullptr;
    Sudog* tail = nullptr;
    size_t len = 0;
  };
  const size_t cap_;
  std::mutex mu_;
  bool closed_ = false;
  WaitQueue recvq_;
  WaitQueue sendq_;
};

int SelectImpl(CaseInfo* cases, size_t n, bool block);

}  // namespace chan_internal

template <typename T>
class Chan;

namespace chan_internal {

template <typename T>
class ChanImpl final : public ChanCore {
 public:
  explicit ChanImpl(size_t cap) : ChanCore(cap), buf_(new T[cap == 0 ? 1 : cap]()), size_(cap == 0 ? 1 : cap) {}

 private:
  void MoveElem(void* dst, void* src) override {
    if (dst != nullptr) *static_cast<T*>(dst) = std::move(*static_cast<T*>(src));
  }
  void ZeroElem(void* dst) override {
    if (dst != nullptr) *static_cast<T*>(dst) = T{};
  }
  void PushBuf(void* src) override {
    buf_[(head_ + n_) % size_] = std::move(*static_cast<T*>(src));
    ++n_;
  }
  void PopBuf(void* dst) override {
    T& slot = buf_[head_];
    if (dst != nullptr) {
      *static_cast<T*>(dst) = std::move(slot);
    }
    slot = T{};
    head_ = (head_ + 1) % size_;
    --n_;
  }
  size_t BufLen() const override { return n_; }

  // A plain array: std::vector<bool> would hand out proxies, not T&.
  std::unique_ptr<T[]> buf_;
  size_t size_;
  size_t head_ = 0;
  size_t n_ = 0;
};

}  // namespace chan_internal

template <typename T>
struct RecvCase {
  chan_internal::ChanCore* core;
  T* out;
  bool* ok;
  chan_internal::CaseInfo Info() { return {core, out, false, ok}; }
};

template <typename T>
struct SendCase {
  chan_internal::ChanCore* core;
  T value;
  chan_internal::CaseInfo Info() { return {core, &value, true, nullptr}; }
};

template <typename T>
class Chan {
 public:
  Chan() = default;  // absent
  // A queue with `cap` slots (0: hand-off).
  explicit Chan(size_t cap) : impl_(std::make_shared<chan_internal::ChanImpl<T>>(cap)) {}

  bool IsNil() const { return impl_ == nullptr; }
  explicit operator bool() const { return impl_ != nullptr; }

  // Blocks until the value is taken or buffered.
  void Send(T v) const {
    SendCase<T> c{core(), std::move(v)};
    auto info = c.Info();
    chan_internal::SelectImpl(&info, 1, true);
  }
  // Sends only if that need not wait.
  bool TrySend(T v) const {
    SendCase<T> c{core(), std::move(v)};
    auto info = c.Info();
    return chan_internal::SelectImpl(&info, 1, false) == 0;
  }
  // Blocks for a value; false (and the zero value) once closed and drained.
  bool Recv(T* out) const {
    bool ok = true;
    chan_internal::CaseInfo info{core(), out, false, &ok};
    chan_internal::SelectImpl(&info, 1, true);
    return ok;
  }
  T Recv() const {
    T v{};
    Recv(&v);
    return v;
  }
  // Receives only if that need not wait; returns whether a receive happened
  // (then *ok tells whether it carried a value).
  bool TryRecv(T* out, bool* ok = nullptr) const {
    bool okv = true;
    chan_internal::CaseInfo info{core(), out, false, &okv};
    const bool done = chan_internal::SelectImpl(&info, 1, false) == 0;
    if (ok != nullptr) *ok = okv;
    return done;
  }
  void Close() const { core_or_die()->Close(); }
  size_t Len() const { return impl_ ? impl_->Len() : 0; }
  size_t Cap() const { return impl_ ? impl_->Cap() : 0; }
  // Tasks parked in a blocking send or receive (or a select listing one) on
  // this queue: a snapshot, for tests that must know an operation blocked.
  size_t BlockedSenders() const { return impl_ ? impl_->Waiting(true) : 0; }
  size_t BlockedReceivers() const { return impl_ ? impl_->Waiting(false) : 0; }

  friend bool operator==(const Chan& a, const Chan& b) { return a.impl_ == b.impl_; }

  chan_internal::ChanCore* core() const { return impl_.get(); }

 private:
  chan_internal::ChanCore* core_or_die() const;
  std::shared_ptr<chan_internal::ChanImpl<T>> impl_;
};

[[noreturn]] void FatalCloseOfNilChannel();

template <typename T>
chan_internal::ChanCore* Chan<T>::core_or_die() const {
  if (!impl_) FatalCloseOfNilChannel();
  return impl_.get();
}

template <typename T>
RecvCase<T> Recv(const Chan<T>& ch, T* out = nullptr, bool* ok = nullptr) {
  return {ch.core(), out, ok};
}

template <typename T, typename V>
SendCase<T> Send(const Chan<T>& ch, V&& v) {
  return {ch.core(), T(std::forward<V>(v))};
}

// Waits for the first ready case; returns its index.
template <typename... Cases>
int Select(Cases&&... cases) {
  std::array<chan_internal::CaseInfo, sizeof...(Cases)> infos{cases.Info()...};
  return chan_internal::SelectImpl(infos.data(), infos.size(), true);
}

// Like Select, but returns -1 at once when no case is ready.
template <typename... Cases>
int TrySelect(Cases&&... cases) {
  std::array<chan_internal::CaseInfo, sizeof...(Cases)> infos{cases.Info()...};
  return chan_internal::SelectImpl(infos.data(), infos.size(), false);
}

// Select over a run-time list of cases (for example one receive per peer).
inline int SelectDynamic(std::vector<chan_internal::CaseInfo>& cases, bool block = true) {
  return chan_internal::SelectImpl(cases.data(), cases.size(), block);
}

// A done signal: a queue of Unit that is closed to raise it.
using DoneChan = Chan<Unit>;

// A process-wide done signal that is already raised.
DoneChan ClosedChan();

}  // namespace halvern
