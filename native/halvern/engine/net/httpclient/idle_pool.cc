#include "net/httpclient/idle_pool.h"

#include <algorithm>

namespace halvern::httpclient {
namespace {

// Releases what left the pool: timers stopped, connections closed (the
// closing ones only; a taken connection goes on being used).
struct Leaving {
  std::vector<std::shared_ptr<netio::Conn>> closing;
  std::vector<std::function<bool()>> stops;

  ~Leaving() {
    for (auto& stop : stops) {
      if (stop) stop();
    }
    for (auto& c : closing) c->Close();
  }
};

}  // namespace

void IdlePool::Put(const std::string& key, std::shared_ptr<netio::Conn> c, const IdleLimits& limits) {
  Leaving leaving;
  MutexLock l(mu_);
  auto& q = idle_[key];
  if (limits.max_per_key > 0 && q.size() >= limits.max_per_key) {
    leaving.closing.push_back(std::move(c));
    return;
  }
  if (limits.max_total > 0 && count_ >= limits.max_total) {
    auto oldest = std::min_element(idle_.begin(), idle_.end(), [](const auto& a, const auto& b) {
      if (a.second.empty() || b.second.empty()) return !a.second.empty();
      return a.second.front().seq < b.second.front().seq;
    });
    Idle& victim = oldest->second.front();
    leaving.closing.push_back(std::move(victim.conn));
    leaving.stops.push_back(std::move(victim.stop));
    oldest->second.pop_front();
    --count_;
    if (oldest->second.empty() && oldest->first != key) idle_.erase(oldest);
  }
  uint64_t seq = next_seq_++;
  std::function<bool()> stop;
  if (limits.timeout > Duration{}) {
    std::weak_ptr<IdlePool> self = weak_from_this();
    stop = clock_->Schedule(limits.timeout, [self, key, seq] {
      if (auto pool = self.lock()) pool->Expire(key, seq);
    });
  }
  q.push_back({std::move(c), seq, std::move(stop)});
  ++count_;
}

void IdlePool::Expire(const std::string& key, uint64_t seq) {
  Leaving leaving;
  MutexLock l(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return;
  auto& q = it->second;
  auto found = std::find_if(q.begin(), q.end(), [seq](const Idle& i) { return i.seq == seq; });
  if (found == q.end()) return;
  leaving.closing.push_back(std::move(found->conn));
  q.erase(found);
  --count_;
  if (q.empty()) idle_.erase(it);
}

std::shared_ptr<netio::Conn> IdlePool::Take(const std::string& key) {
  Leaving leaving;
  MutexLock l(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end() || it->second.empty()) return nullptr;
  Idle idle = std::move(it->second.back());
  it->second.pop_back();
  --count_;
  if (it->second.empty()) idle_.erase(it);
  leaving.stops.push_back(std::move(idle.stop));
  return idle.conn;
}

void IdlePool::CloseAll() {
  Leaving leaving;
  MutexLock l(mu_);
  for (auto& [key, q] : idle_) {
    for (auto& idle : q) {
      leaving.closing.push_back(std::move(idle.conn));
      leaving.stops.push_back(std::move(idle.stop));
    }
  }
  idle_.clear();
  count_ = 0;
}

size_t IdlePool::Size() const {
  MutexLock l(mu_);
  return count_;
}

}  // namespace halvern::httpclient
