#include "net/httpclient/idle_pool.h"

#include <chrono>

namespace halvern::httpclient {
namespace {

void CloseEach(std::vector<std::shared_ptr<netio::Conn>>& conns) {
  for (auto& c : conns) c->Close();
}

}  // namespace

void IdlePool::ExpireLocked(const IdleLimits& limits, std::vector<std::shared_ptr<netio::Conn>>& out) {
  if (limits.timeout <= Duration{}) return;
  MonoTime cutoff = std::chrono::steady_clock::now() - limits.timeout;
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& q = it->second;
    while (!q.empty() && q.front().since < cutoff) {
      out.push_back(std::move(q.front().conn));
      q.pop_front();
      --count_;
    }
    it = q.empty() ? idle_.erase(it) : std::next(it);
  }
}

void IdlePool::Put(const std::string& key, std::shared_ptr<netio::Conn> c, const IdleLimits& limits) {
  std::vector<std::shared_ptr<netio::Conn>> closing;
  {
    MutexLock l(mu_);
    ExpireLocked(limits, closing);
    auto& q = idle_[key];
    if (limits.max_per_key > 0 && q.size() >= limits.max_per_key) {
      closing.push_back(std::move(c));
    } else {
      if (limits.max_total > 0 && count_ >= limits.max_total) {
        auto oldest = idle_.end();
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
          if (!it->second.empty() && (oldest == idle_.end() || it->second.front().since < oldest->second.front().since)) {
            oldest = it;
          }
        }
        closing.push_back(std::move(oldest->second.front().conn));
        oldest->second.pop_front();
        --count_;
        if (oldest->second.empty() && oldest->first != key) idle_.erase(oldest);
      }
      q.push_back({std::move(c), std::chrono::steady_clock::now()});
      ++count_;
    }
  }
  CloseEach(closing);
}

std::shared_ptr<netio::Conn> IdlePool::Take(const std::string& key, const IdleLimits& limits) {
  std::vector<std::shared_ptr<netio::Conn>> closing;
  std::shared_ptr<netio::Conn> c;
  {
    MutexLock l(mu_);
    ExpireLocked(limits, closing);
    if (auto it = idle_.find(key); it != idle_.end() && !it->second.empty()) {
      c = std::move(it->second.back().conn);
      it->second.pop_back();
      --count_;
      if (it->second.empty()) idle_.erase(it);
    }
  }
  CloseEach(closing);
  return c;
}

void IdlePool::CloseAll() {
  std::vector<std::shared_ptr<netio::Conn>> closing;
  {
    MutexLock l(mu_);
    for (auto& [key, q] : idle_) {
      for (auto& idle : q) closing.push_back(std::move(idle.conn));
    }
    idle_.clear();
    count_ = 0;
  }
  CloseEach(closing);
}

size_t IdlePool::Size() const {
  MutexLock l(mu_);
  return count_;
}

}  // namespace halvern::httpclient
