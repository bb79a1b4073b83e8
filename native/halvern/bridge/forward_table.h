// File: halvern/bridge/forward_table.h
//
// `ForwardTable`: the open forwards of one kind, by token ("<prefix>-<n>",
// never reused during the table's life) and by key (target or mesh port).
// Not synchronised: the bridge calls it under its own mutex.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvern::bridge {

template <typename K, typename V>
class ForwardTable {
 public:
  explicit ForwardTable(std::string prefix) : prefix_(std::move(prefix)) {}

  std::string Put(const K& key, V value) {
    ++seq_;
    std::string token = prefix_ + "-" + std::to_string(seq_);
    sessions_[token] = std::move(value);
    by_key_[key] = token;
    return token;
  }

  // The token and value serving key; a stale key line is dropped.
  std::optional<std::pair<std::string, V>> Lookup(const K& key) {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return std::nullopt;
    auto s = sessions_.find(it->second);
    if (s == sessions_.end()) {
      by_key_.erase(it);
      return std::nullopt;
    }
    return std::make_pair(s->first, s->second);
  }

  std::optional<V> Remove(const std::string& token) {
    auto s = sessions_.find(token);
    if (s == sessions_.end()) return std::nullopt;
    V v = std::move(s->second);
    sessions_.erase(s);
    for (auto it = by_key_.begin(); it != by_key_.end(); ++it) {
      if (it->second == token) {
        by_key_.erase(it);
        break;
      }
    }
    return v;
  }

  // Every (token, value); the table is left empty, the counter counting on.
  std::vector<std::pair<std::string, V>> Drain() {
    std::vector<std::pair<std::string, V>> out(std::make_move_iterator(sessions_.begin()),
                                               std::make_move_iterator(sessions_.end()));
    sessions_.clear();
    by_key_.clear();
    return out;
  }

  template <typename F>
  void ForEach(F f) const {
    for (const auto& [token, v] : sessions_) f(token, v);
  }

  size_t Len() const { return sessions_.size(); }

 private:
  std::string prefix_;
  int64_t seq_ = 0;
  std::map<std::string, V> sessions_;
  std::map<K, std::string> by_key_;
};

}  // namespace halvern::bridge
