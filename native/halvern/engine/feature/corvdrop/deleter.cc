/*
 * Deletes leftover files once they have waited kDeleteDelay. Names wait in a queue ordered by
 * insertion time, and byName keeps an iterator to each entry so that Remove can drop it directly.
 * One timer serves the front of the queue; waitAndDelete handles what is due and arms the next
 * wait. Init creates the shared state and may start fullScan, which queues leftovers found on
 * disk. Queue, index, timer, gen and the shutdown flag change under the state's mu.
 */
#include "feature/corvdrop/deleter.h"

#include <string_view>
#include <utility>
#include <vector>

#include "feature/corvdrop/manager.h"
#include "util/rofs/rofs.h"

namespace halvern::corvdrop {
namespace {

bool hasSuffix(std::string_view s, std::string_view suf) {
  // The size test comes first, since the unsigned subtraction would wrap for a shorter s.
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

}  // namespace

void fileDeleter::Init(Options opts, std::function<void(const std::string&)> event) {
  s_ = std::make_shared<state>();
  s_->logf = opts.logf;
  s_->clock = opts.clock;
  s_->fs = opts.fs;
  // An empty callback becomes a no-op, so callers need no check. Some events are sent with mu
  // held, so the callback must not wait for a thread that needs it.
  s_->event = event ? std::move(event) : [](const std::string&) {};
  if (opts.scan) {
    // The task uses this, so the deleter must stay alive until Shutdown has waited for it.
    group_.Go("corvdrop-scan", [this, f = std::move(opts.unlessTransferring)] { fullScan(f); });
  }
}

void fileDeleter::fullScan(const UnlessTransferringFunc& unlessTransferring) {
  s_->event("start full-scan");
  // Sends the end event on each return path below.
  struct ender {
    state* s;
    ~ender() { s->event("end full-scan"); }
  } end{s_.get()};
  if (!s_->fs) {
    s_->logf("deleter: nil FileOps");
    return;
  }
  Result<std::vector<std::string>> names = s_->fs->ListFiles();
  if (!names.ok()) {
    s_->logf("deleter: ListDir error: %v", redactError(names.error()));
    return;
  }
  for (const std::string& name : *names) {
    {
      // Held only for the check, because Insert takes the same lock.
      MutexLock l(s_->mu);
      if (s_->shutdown) return;
    }
    if (hasSuffix(name, ".partial")) {
      // ".partial" and ".deleted" are both 8 characters long. "photo.jpg.abc.partial" gives the
      // stem "photo.jpg.abc", then file name "photo.jpg" and id "abc".
      const std::string stem = name.substr(0, name.size() - 8);
      const size_t dot = stem.rfind('.');
      if (dot == std::string::npos || dot == 0) {
        Insert(name);
        continue;
      }
      const std::string fileName = stem.substr(0, dot), id = stem.substr(dot + 1);
      if (unlessTransferring) {
        // The function holds name by reference, so it must be called before this loop moves on.
        unlessTransferring(id, fileName, [&] { Insert(name); });
      } else {
        Insert(name);
      }
    } else if (hasSuffix(name, ".deleted")) {
      // The file goes first and its marker second, so a failure leaves the marker behind. Even a
      // file already gone counts as an error here; the name is then queued, and waitAndDelete
      // accepts the absence and removes the marker.
      Error e1 = s_->fs->Remove(name.substr(0, name.size() - 8));
      Error e2 = e1 ? Error() : s_->fs->Remove(name);
      if (e1 || e2) Insert(name);
    }
  }
}

void fileDeleter::Insert(const std::string& name) {
  if (!s_) return;
  MutexLock l(s_->mu);
  s_->insertLocked(name);
}

void fileDeleter::state::insertLocked(const std::string& name) {
  // A name already waiting keeps its first insertion time, so inserting it again does not postpone
  // the deletion.
  if (shutdown || byName.count(name)) return;
  queue.push_back({name, clock->Now()});
  byName[name] = std::prev(queue.end());
  // Only the first entry needs a timer; later ones are due later and are picked up when it is
  // re-armed.
  if (queue.size() == 1) armLocked(kDeleteDelay);
}

void fileDeleter::state::armLocked(Duration d) {
  event("start waitAndDelete");
  // A weak hold: a firing after the deleter is gone does nothing.
  const uint64_t g = ++gen;
  timer = clock->AfterFunc(d, [w = weak_from_this(), g] {
    if (auto s = w.lock()) waitAndDelete(s, g);
  });
}

void fileDeleter::state::stopTimerLocked() {
  if (timer) {
    timer->Stop();
    event("end waitAndDelete");
  }
  timer = nullptr;
  // Stop may come too late for a callback already waiting for mu. If that one carries g = 1, gen
  // is now 2 and it returns without touching the queue.
  gen++;
}

void fileDeleter::state::waitAndDelete(const std::shared_ptr<state>& s, uint64_t g) {
  MutexLock l(s->mu);
  // A firing that lost to Remove or Shutdown, or was replaced by a newer
  // timer, ends here.
  if (s->shutdown || g != s->gen) return;
  s->timer = nullptr;
  const Time t = s->clock->Now();
  std::vector<deleteFile> retry;
  while (!s->queue.empty()) {
    deleteFile& front = s->queue.front();
    // Entries are in time order, so the first one not yet due ends the pass.
    if (t.Sub(front.inserted) < kDeleteDelay) break;
    bool keep = false;
    if (hasSuffix(front.name, ".deleted")) {
      Error err = s->fs->Remove(front.name.substr(0, front.name.size() - 8));
      // A file that is already gone counts as deleted; other errors keep the entry, and its
      // marker, for another try.
      if (err && !Is(err, rofs::ErrNotExist())) {
        s->logf("could not delete: %v", redactError(err));
        keep = true;
      }
    }
    if (!keep) {
      Error err = s->fs->Remove(front.name);
      if (err && !Is(err, rofs::ErrNotExist())) {
        s->logf("could not delete: %v", redactError(err));
        keep = true;
      }
    }
    // Copied because front dangles after pop_front, while the name is still needed.
    const std::string name = front.name;
    s->byName.erase(name);
    s->queue.pop_front();
    if (keep) {
      // Stamped with t, so a failed name waits a whole kDeleteDelay again, and adding it at the
      // back keeps the queue in time order.
      retry.push_back({name, t});
    } else {
      s->event("deleted " + name);
    }
  }
  for (deleteFile& d : retry) {
    s->queue.push_back(std::move(d));
    s->byName[s->queue.back().name] = std::prev(s->queue.end());
  }
  s->event("end waitAndDelete");
  // Waits only for what is left: a front entry 10 seconds old gets kDeleteDelay less 10 seconds.
  if (!s->queue.empty()) s->armLocked(kDeleteDelay - t.Sub(s->queue.front().inserted));
}

// Takes the name off the waiting list and leaves the file itself alone. If others remain the timer
// keeps running; should it fire before the new front is due, waitAndDelete deletes nothing and
// re-arms.
void fileDeleter::Remove(const std::string& name) {
  if (!s_) return;
  MutexLock l(s_->mu);
  auto it = s_->byName.find(name);
  if (it == s_->byName.end()) return;
  s_->queue.erase(it->second);
  s_->byName.erase(it);
  // An empty queue ends the wait; a callback already past its timer finds
  // the queue empty and ends by itself.
  if (s_->queue.empty()) s_->stopTimerLocked();
}

void fileDeleter::Shutdown() {
  if (s_) {
    MutexLock l(s_->mu);
    s_->shutdown = true;
    s_->stopTimerLocked();
  }
  // Outside the lock, because a running scan needs mu to see the flag and stop. Names still queued
  // are not deleted.
  group_.Wait();
}

}  // namespace halvern::corvdrop
