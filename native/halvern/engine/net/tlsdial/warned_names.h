// File: net/tlsdial/warned_names.h
//
// The server names whose verification failure has been logged, so each is
// logged once; bounded, the least recently seen name leaving first.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

#include "base/mutex.h"

namespace halvern::tlsdial {

class WarnedNames {
 public:
  explicit WarnedNames(size_t capacity) : capacity_(capacity) {}

  // True when name was not in the set; either way it is now the most recent.
  bool Add(const std::string& name) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (auto it = index_.find(name); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return false;
    }
    order_.push_front(name);
    index_[name] = order_.begin();
    if (order_.size() > capacity_) {
      index_.erase(order_.back());
      order_.pop_back();
    }
    return true;
  }

 private:
  const size_t capacity_;
  Mutex mu_;
  std::list<std::string> order_ HV_GUARDED_BY(mu_);  // most recent first
  std::unordered_map<std::string, std::list<std::string>::iterator> index_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::tlsdial
