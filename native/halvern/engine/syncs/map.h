// File: syncs/map.h
//
// `Map<K, V>`: a hash map guarded by a reader-writer lock, safe from any number
// of tasks. The zero record is an empty, usable map.
//
// Callbacks run under the map's lock: the visitor of `Keys`/`All`, the
// function given to `LoadFunc` (read lock) and the init function of
// `LoadOrInit` (write lock) must not call back into the same map.
#pragma once

#include <cstddef>
#include <functional>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"

namespace halvern::syncs {

template <typename K, typename V, typename Hash = std::hash<K>>
class Map {
 public:
  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // The value and true, or the zero V and false.
  std::pair<V, bool> Load(const K& key) const {
    ReaderLock lk(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return {V{}, false};
    return {it->second, true};
  }

  // Calls f(value, found) with the read lock held, so no writer replaces the
  // value during the call.
  template <typename F>
  void LoadFunc(const K& key, F&& f) const {
    ReaderLock lk(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) {
      const V zero{};
      f(zero, false);
    } else {
      f(std::as_const(it->second), true);
    }
  }

  // The present value with loaded = true; otherwise runs init once (even when
  // tasks race for the same key), stores its result and returns it with
  // loaded = false.
  template <typename F>
  std::pair<V, bool> LoadOrInit(const K& key, F&& init) {
    {
      ReaderLock lk(mu_);
      auto it = m_.find(key);
      if (it != m_.end()) return {it->second, true};
    }
    WriterLock lk(mu_);
    auto it = m_.find(key);
    if (it != m_.end()) return {it->second, true};
    V v = init();
    m_.emplace(key, v);
    return {std::move(v), false};
  }

  void Store(const K& key, V value) {
    WriterLock lk(mu_);
    m_.insert_or_assign(key, std::move(value));
  }

  // Stores value and returns the one it replaced (the zero V when absent).
  V Swap(const K& key, V value) {
    WriterLock lk(mu_);
    auto [it, inserted] = m_.try_emplace(key, std::move(value));
    if (inserted) return V{};
    std::swap(it->second, value);
    return value;
  }

  void Delete(const K& key) {
    WriterLock lk(mu_);
    m_.erase(key);
  }

  size_t Len() const {
    ReaderLock lk(mu_);
    return m_.size();
  }

  // Calls f(key) per entry in no defined order until f returns false. The read
  // lock is held for the whole iteration.
  template <typename F>
  void Keys(F&& f) const {
    ReaderLock lk(mu_);
    for (const auto& [k, v] : m_) {
      if (!f(k)) return;
    }
  }

  // Calls f(key, value) per entry in no defined order until f returns false.
  // The read lock is held for the whole iteration.
  template <typename F>
  void All(F&& f) const {
    ReaderLock lk(mu_);
    for (const auto& [k, v] : m_) {
      if (!f(k, v)) return;
    }
  }

 private:
  mutable RWMutex mu_;
  std::unordered_map<K, V, Hash> m_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::syncs
