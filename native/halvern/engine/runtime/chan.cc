/*
 * Carries out sends, receives, selects and closes on type-erased queues. SelectImpl locks every
 * queue it names, tries the cases in random order and, if none is ready, parks one Sudog per case
 * and sleeps on a Waiter shared by them. A task that later sends, receives or closes claims a
 * parked case, moves the value straight to or from the sleeper's storage under the queue lock, and
 * wakes it after unlocking. The sleeper then withdraws its remaining cases before returning,
 * because those records live in its own stack frame.
 */
#include "runtime/chan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <random>
#include <thread>

#include "base/check.h"

namespace halvern {
namespace chan_internal {

// One blocked task; shared by the sudogs of all its cases.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  // Index of the case that completed; claimed once, by CAS from -1.
  std::atomic<int> selected{-1};
};

// A blocked case waiting in one queue's wait list.
struct Sudog {
  Waiter* w = nullptr;
  // Points into the blocked task's storage; the completing task reads or writes it directly while
  // the owner sleeps.
  void* elem = nullptr;
  int index = 0;
  bool success = false;  // a value moved (false: woken by close)
  bool queued = false;
  Sudog* prev = nullptr;
  Sudog* next = nullptr;
};

// Enqueue, Remove, DequeueClaim and TryCase expect the queue's mutex to be held; CloseCore,
// LenCore and WaitingCore take it themselves.
struct Ops {
  using WaitQueue = ChanCore::WaitQueue;

  static void Enqueue(WaitQueue& q, Sudog* s) {
    s->prev = q.tail;
    s->next = nullptr;
    if (q.tail != nullptr) q.tail->next = s;
    else q.head = s;
    q.tail = s;
    ++q.len;
    s->queued = true;
  }

  static void Remove(WaitQueue& q, Sudog* s) {
    // DequeueClaim may have unlinked this entry already. Going on with null links would reset head
    // and tail and lose the other waiters.
    if (!s->queued) return;
    if (s->prev != nullptr) s->prev->next = s->next;
    else q.head = s->next;
    if (s->next != nullptr) s->next->prev = s->prev;
    else q.tail = s->prev;
    s->prev = s->next = nullptr;
    --q.len;
    s->queued = false;
  }

  // Takes the first waiter that has not completed another case yet.
  static Sudog* DequeueClaim(WaitQueue& q) {
    while (q.head != nullptr) {
      Sudog* s = q.head;
      Remove(q, s);
      int expected = -1;
      // A select parked on two queues can be reached from both at once. The first CAS turns -1
      // into its case index; the second fails, and that stale entry is simply dropped.
      if (s->w->selected.compare_exchange_strong(expected, s->index, std::memory_order_acq_rel)) return s;
    }
    return nullptr;
  }

  // Notifies under the waiter's lock so the waiter cannot return (and free
  // it) before notify_one finishes.
  static void Wake(Sudog* s) {
    Waiter* w = s->w;
    std::lock_guard<std::mutex> lk(w->mu);
    w->woken = true;
    w->cv.notify_one();
  }

  // Attempts the case without waiting; the queue's lock is held.
  static bool TryCase(CaseInfo& ci, std::vector<Sudog*>& wake) {
    ChanCore& c = *ci.core;
    if (ci.is_send) {
      if (c.closed_) Fatal("send on closed channel");
      // Receivers park only when the buffer is empty, so handing the value over directly cannot
      // overtake a buffered one.
      if (Sudog* s = DequeueClaim(c.recvq_)) {
        c.MoveElem(s->elem, ci.elem);
        s->success = true;
        wake.push_back(s);
        return true;
      }
      if (c.BufLen() < c.cap_) {
        c.PushBuf(ci.elem);
        return true;
      }
      return false;
    }
    // Tested before closed_, so a closed queue still delivers what it has buffered.
    if (c.BufLen() > 0) {
      c.PopBuf(ci.elem);
      if (ci.ok != nullptr) *ci.ok = true;
      // A parked sender means the buffer was full. With capacity 2 holding 1 and 2 and a sender
      // parked with 3, this receive takes 1 and leaves 2 and 3, keeping the order.
      if (Sudog* s = DequeueClaim(c.sendq_)) {
        c.PushBuf(s->elem);
        s->success = true;
        wake.push_back(s);
      }
      return true;
    }
    if (Sudog* s = DequeueClaim(c.sendq_)) {
      c.MoveElem(ci.elem, s->elem);
      s->success = true;
      wake.push_back(s);
      if (ci.ok != nullptr) *ci.ok = true;
      return true;
    }
    if (c.closed_) {
      c.ZeroElem(ci.elem);
      if (ci.ok != nullptr) *ci.ok = false;
      return true;
    }
    return false;
  }

  static void CloseCore(ChanCore& c) {
    std::vector<Sudog*> wake;
    {
      std::lock_guard<std::mutex> lk(c.mu_);
      if (c.closed_) Fatal("close of closed channel");
      c.closed_ = true;
      while (Sudog* s = DequeueClaim(c.recvq_)) {
        c.ZeroElem(s->elem);
        s->success = false;
        wake.push_back(s);
      }
      // Parked senders are woken with success false and abort in their own SelectImpl call.
      while (Sudog* s = DequeueClaim(c.sendq_)) {
        s->success = false;
        wake.push_back(s);
      }
    }
    for (Sudog* s : wake) Wake(s);
  }

  static size_t LenCore(ChanCore& c) {
    std::lock_guard<std::mutex> lk(c.mu_);
    return c.BufLen();
  }

  static size_t WaitingCore(ChanCore& c, bool senders) {
    std::lock_guard<std::mutex> lk(c.mu_);
    // Counts parked cases, not tasks: a select listing this queue twice counts twice, and one
    // completed elsewhere counts until it withdraws or is dropped.
    return (senders ? c.sendq_ : c.recvq_).len;
  }

  static std::mutex& Mu(ChanCore* c) { return c->mu_; }
  static WaitQueue& QueueFor(ChanCore* c, bool is_send) { return is_send ? c->sendq_ : c->recvq_; }
};

namespace {

uint32_t FastRand() {
  // One generator per thread, seeded on first use, so drawing a number needs no lock.
  thread_local std::minstd_rand rng(static_cast<uint32_t>(
      std::hash<std::thread::id>()(std::this_thread::get_id()) ^
      static_cast<size_t>(std::chrono::steady_clock::now().time_since_epoch().count())));
  return static_cast<uint32_t>(rng());
}

[[noreturn]] void BlockForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Small inline storage so that selects over a few cases do not allocate.
template <typename T, size_t N>
class SmallVec {
 public:
  explicit SmallVec(size_t n) : n_(n) {
    if (n > N) heap_.resize(n);
  }
  // The count picks the storage: with N = 8, eight elements stay inline and nine go to the heap.
  T& operator[](size_t i) { return n_ > N ? heap_[i] : inline_[i]; }
  T* begin() { return n_ > N ? heap_.data() : inline_.data(); }
  T* end() { return begin() + n_; }
  size_t size() const { return n_; }

 private:
  size_t n_;
  std::array<T, N> inline_{};
  std::vector<T> heap_;
};

}  // namespace

// Returns the index of the one case performed, or -1 if block is false and none was ready. Absent
// cases are skipped but keep their index, so results match the caller's numbering.
int SelectImpl(CaseInfo* cases, size_t n, bool block) {
  // Poll order: a random permutation of the present cases.
  SmallVec<int, 8> order(n);
  size_t present = 0;
  for (size_t i = 0; i < n; ++i) {
    if (cases[i].core == nullptr) continue;
    // Shuffles while filling: the new index takes a random slot j and the one there moves to the
    // end. From [0, 1], adding 2 with j = 0 gives [2, 1, 0].
    const size_t j = FastRand() % (present + 1);
    order[present] = order[j];
    order[j] = static_cast<int>(i);
    ++present;
  }
  if (present == 0) {
    if (!block) return -1;
    // An empty case list ends up here too.
    BlockForever();
  }
  // Lock order: distinct queues by address.
  SmallVec<ChanCore*, 8> locks(present);
  for (size_t k = 0; k < present; ++k) locks[k] = cases[order[k]].core;
  // One global order keeps two selects that name the same queues in opposite order from
  // deadlocking. Removing duplicates matters because a std::mutex must not be locked twice by one
  // thread.
  std::sort(locks.begin(), locks.end());
  ChanCore** lend = std::unique(locks.begin(), locks.end());
  auto lock_all = [&] {
    for (ChanCore** p = locks.begin(); p != lend; ++p) Ops::Mu(*p).lock();
  };
  auto unlock_all = [&] {
    for (ChanCore** p = lend; p != locks.begin();) Ops::Mu(*--p).unlock();
  };

  std::vector<Sudog*> wake;
  // The locks stay held from the first try until every case is parked; otherwise a peer could act
  // in between, find no waiter, and leave this task asleep.
  lock_all();
  for (size_t k = 0; k < present; ++k) {
    const int i = order[k];
    if (Ops::TryCase(cases[i], wake)) {
      unlock_all();
      // The pointers are still valid here: a claimed waiter cannot return before Wake sets woken.
      for (Sudog* s : wake) Ops::Wake(s);
      return i;
    }
  }
  if (!block) {
    unlock_all();
    return -1;
  }

  Waiter w;
  // Indexed by case number, not by poll position, so the slots of absent cases stay unused.
  SmallVec<Sudog, 8> sudogs(n);
  for (size_t k = 0; k < present; ++k) {
    const int i = order[k];
    Sudog& s = sudogs[static_cast<size_t>(i)];
    s.w = &w;
    s.elem = cases[i].elem;
    s.index = i;
    Ops::Enqueue(Ops::QueueFor(cases[i].core, cases[i].is_send), &s);
  }
  unlock_all();

  {
    std::unique_lock<std::mutex> lk(w.mu);
    // Waits for woken rather than selected, which is claimed before the value has moved.
    w.cv.wait(lk, [&] { return w.woken; });
  }
  const int chosen = w.selected.load(std::memory_order_acquire);
  // Withdraw from the other queues; the completing side already dequeued the
  // chosen case.
  for (size_t k = 0; k < present; ++k) {
    const int i = order[k];
    if (i == chosen) continue;
    // Locks are taken one at a time, so their order does not matter here. Once an entry is
    // removed, no peer can reach it after this frame ends.
    std::lock_guard<std::mutex> lk(Ops::Mu(cases[i].core));
    Ops::Remove(Ops::QueueFor(cases[i].core, cases[i].is_send), &sudogs[static_cast<size_t>(i)]);
  }
  const Sudog& s = sudogs[static_cast<size_t>(chosen)];
  if (cases[chosen].is_send) {
    if (!s.success) Fatal("send on closed channel");
  } else if (cases[chosen].ok != nullptr) {
    *cases[chosen].ok = s.success;
  }
  return chosen;
}

size_t ChanCore::Len() { return Ops::LenCore(*this); }
void ChanCore::Close() { Ops::CloseCore(*this); }
size_t ChanCore::Waiting(bool senders) { return Ops::WaitingCore(*this, senders); }

}  // namespace chan_internal

void FatalCloseOfNilChannel() { Fatal("close of nil channel"); }

DoneChan ClosedChan() {
  // Allocated once and never deleted, so it stays usable during process exit. Returned copies
  // share the one closed queue, so a receive completes at once and another Close aborts.
  static const DoneChan* closed = [] {
    auto* c = new DoneChan(0);
    c->Close();
    return c;
  }();
  return *closed;
}

}  // namespace halvern
