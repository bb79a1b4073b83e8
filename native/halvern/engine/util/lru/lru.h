// File: util/lru/lru.h
//
// `Cache<K, V>`: a map bounded by entry count that forgets the least recently
// used entry when it grows past its limit. `Set` and `Get` count as uses;
// `Peek` does not. Not safe for concurrent use: callers guard it.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

namespace halvern::lru {

template <typename K, typename V, typename Hash = std::hash<K>>
class Cache {
 public:
  // `max_entries` of 0 means unbounded.
  explicit Cache(size_t max_entries) : max_(max_entries) {}

  // Stores v under k, replacing an older value, as the most recent entry;
  // then forgets the least recent ones beyond the limit.
  void Set(const K& k, V v) {
    auto it = index_.find(k);
    if (it != index_.end()) {
      it->second->second = std::move(v);
      order_.splice(order_.begin(), order_, it->second);
    } else {
      order_.emplace_front(k, std::move(v));
      index_.emplace(k, order_.begin());
    }
    while (max_ != 0 && order_.size() > max_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  // The value under k, made the most recent entry; nullptr when absent. The
  // pointer is valid until the next change of the cache.
  V* Get(const K& k) {
    auto it = index_.find(k);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // The value under k without counting a use; nullptr when absent.
  const V* Peek(const K& k) const {
    auto it = index_.find(k);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  void Delete(const K& k) {
    auto it = index_.find(k);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
  }

  void Clear() {
    index_.clear();
    order_.clear();
  }

  size_t Len() const { return order_.size(); }

 private:
  using Order = std::list<std::pair<K, V>>;
  size_t max_;
  Order order_;  // most recent first
  std::unordered_map<K, typename Order::iterator, Hash> index_;
};

}  // namespace halvern::lru
