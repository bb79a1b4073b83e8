// File: util/mapx/ordered_map.h
//
// OrderedMap: a map that remembers the order in which its keys were first
// set. Replacing a value keeps the key's place. No locking of its own.
#pragma once

#include <map>
#include <utility>
#include <vector>

namespace halvern::mapx {

template <typename K, typename V>
class OrderedMap {
 public:
  void Set(const K& k, V v) {
    auto [it, inserted] = m_.insert_or_assign(k, std::move(v));
    if (inserted) keys_.push_back(k);
  }

  bool Contains(const K& k) const { return m_.count(k) != 0; }

  // fn(value) in key order; a fn that returns false stops the walk.
  template <typename F>
  void Values(F&& fn) const {
    for (const K& k : keys_) {
      if (!fn(m_.at(k))) return;
    }
  }

 private:
  std::map<K, V> m_;
  std::vector<K> keys_;
};

}  // namespace halvern::mapx
