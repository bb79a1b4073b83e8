/*
 * Works out each item's due time when it is handed in and keeps the items in a map sorted by that
 * time. Senders pass through Depart for the rate limit, Arrive for the delay and Queue for the
 * insertion, then wake the task. Run takes out what is due, calls it, and sleeps until the next
 * due time or a wake. The mutex guards the queue, settings, counters, bucket and random generator.
 */
#include "halvern/bridge/desktest/pump.h"

#include <algorithm>
#include <vector>

namespace halvern::desktest {
namespace {

constexpr int64_t kDefaultBurst = 16 * 1024;

}  // namespace

Pump::Pump(std::shared_ptr<qvtime::Clock> clock, uint64_t seed) : clock_(std::move(clock)), rng_(seed) {
  // Started in the constructor body, when all the members Run uses are ready.
  task_ = Go("desktest-pump", [this] { Run(); });
}

Pump::~Pump() {
  {
    MutexLock l(mu_);
    closed_ = true;
  }
  // closed_ is set before the wake, so the woken task sees it and returns; items still queued are
  // never delivered.
  Wake();
  task_.Join();
}

void Pump::Set(const PumpSettings& s) {
  {
    MutexLock l(mu_);
    // A new rate or depth starts with a full bucket; changing other settings keeps the current
    // level.
    if (s.rate_bps != settings_.rate_bps || s.burst_bytes != settings_.burst_bytes) tokens_ = -1;
    settings_ = s;
  }
  Wake();
}

PumpSettings Pump::Settings() {
  MutexLock l(mu_);
  return settings_;
}

PumpCounts Pump::Counts() {
  MutexLock l(mu_);
  return counts_;
}

bool Pump::Chance(double p) {
  // 53 random bits as a fraction, so the draws do not depend on the library.
  const double x = static_cast<double>(rng_() >> 11) * 0x1.0p-53;
  // x lies in [0, 1), so a share of 0 never hits and a share of 1 always does.
  return x < p;
}

// At 8,000,000 bits per second a byte takes 1000 ns. From a full 16384-byte bucket, 1000 bytes
// leave at once and 15384 tokens remain; 16384 more at the same moment are 1000 short and leave 1
// ms later.
int64_t Pump::Depart(int64_t now, size_t size) {
  if (settings_.rate_bps <= 0) return now;
  const double burst = static_cast<double>(settings_.burst_bytes > 0 ? settings_.burst_bytes : kDefaultBurst);
  const double bytes_per_ns = static_cast<double>(settings_.rate_bps) / 8e9;
  // tokens_at_ lies ahead of now while an earlier item still waits for tokens; starting from it
  // keeps later items from leaving first.
  const int64_t start = std::max(now, tokens_at_);
  const double tokens =
      tokens_ < 0 ? burst : std::min(burst, tokens_ + bytes_per_ns * static_cast<double>(start - tokens_at_));
  const double need = static_cast<double>(size);
  if (tokens >= need) {
    tokens_ = tokens - need;
    tokens_at_ = start;
    return start;
  }
  const int64_t depart = start + static_cast<int64_t>((need - tokens) / bytes_per_ns + 0.5);
  tokens_ = 0;
  tokens_at_ = depart;
  return depart;
}

int64_t Pump::Arrive(int64_t depart) {
  const uint64_t draw = rng_();  // drawn always, so a jitter change moves no other choice
  int64_t extra = 0;
  if (const int64_t jitter = settings_.jitter.count(); jitter > 0) {
    extra = static_cast<int64_t>(draw % static_cast<uint64_t>(jitter));
  }
  return depart + settings_.delay.count() + extra;
}

Pump::Key Pump::Queue(int64_t due, Item item) {
  // The sequence number breaks ties, so items due at the same nanosecond keep their order.
  const Key k{due, seq_++};
  queue_.emplace(k, std::move(item));
  return k;
}

void Pump::SendDatagram(size_t size, std::function<void()> deliver) {
  {
    MutexLock l(mu_);
    if (closed_) return;
    ++counts_.datagrams;
    // All draws come before any branch, so changing one share does not shift the choices for later
    // datagrams. A lost datagram has still used its tokens.
    const bool lost = Chance(settings_.loss);
    const bool dup = Chance(settings_.duplicate);
    const bool hold = Chance(settings_.reorder);
    const int64_t due = Arrive(Depart(clock_->Now().UnixNano(), size));
    if (lost || settings_.cut) {
      ++counts_.lost;
      return;
    }
    if (dup) {
      ++counts_.duplicated;
      Queue(due, Item{deliver, false, size});
    }
    const Key k = Queue(due, Item{std::move(deliver), false, size});
    const bool releases_held = held_.has_value();
    if (releases_held) {
      // The held datagram goes right behind this one.
      auto node = queue_.extract(*held_);
      held_.reset();
      if (!node.empty()) {
        // With the same due time and a later sequence number, it sorts after the datagram just
        // queued.
        node.key() = Key{due, seq_++};
        queue_.insert(std::move(node));
      }
    }
    // One datagram is held at a time; the one that frees it goes on.
    if (hold && !releases_held) {
      ++counts_.reordered;
      auto node = queue_.extract(k);
      node.key() = Key{due + kReorderHold.count(), k.second};
      // held_ must follow the new key, or the next datagram could not find this one. A duplicate's
      // other copy is not held.
      held_ = node.key();
      queue_.insert(std::move(node));
    }
  }
  Wake();
}

void Pump::SendStream(size_t size, std::function<void()> release) {
  {
    MutexLock l(mu_);
    if (closed_) return;
    // Jitter could make a later item due earlier; the maximum prevents that.
    const int64_t due = std::max(Arrive(Depart(clock_->Now().UnixNano(), size)), last_stream_due_);
    last_stream_due_ = due;
    Queue(due, Item{std::move(release), true, size});
  }
  Wake();
}

// A full channel already holds a wake, and one wake is enough because Run rescans the whole queue.
void Pump::Wake() { (void)wake_.TrySend(Unit{}); }

void Pump::Run() {
  for (;;) {
    std::vector<Item> due;
    std::optional<int64_t> next;
    {
      MutexLock l(mu_);
      if (closed_) return;
      const int64_t now = clock_->Now().UnixNano();
      for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->first.first > now) {
          next = it->first.first;
          break;
        }
        // Stream bytes held by a cut do not hold back the datagrams behind them.
        if (it->second.stream && settings_.cut) {
          ++it;
          // Skipped without setting `next`, so if nothing else waits the task sleeps until Set or
          // a sender wakes it.
          continue;
        }
        if (held_ && *held_ == it->first) held_.reset();
        if (!it->second.stream && settings_.cut) {
          ++counts_.lost;
        } else {
          if (it->second.stream) {
            counts_.stream_bytes += static_cast<int64_t>(it->second.size);
          } else {
            ++counts_.delivered;
          }
          due.push_back(std::move(it->second));
        }
        it = queue_.erase(it);
      }
    }
    // Called without the lock, so a callback may hand in more items.
    for (Item& item : due) item.fn();
    // Time may have passed during the callbacks, so scan again before sleeping.
    if (!due.empty()) continue;
    if (!next) {
      wake_.Recv();
      continue;
    }
    // The clock may have passed `next` since the scan; a timer armed for the
    // past would wait for the next move of a fake clock.
    const Duration wait(*next - clock_->Now().UnixNano());
    if (wait <= Duration::zero()) continue;
    qvtime::Timer t = clock_->NewTimer(wait);
    Select(Recv(t.C), Recv(wake_));
    t.ctl->Stop();
  }
}

}  // namespace halvern::desktest
