// File: ipn/ipnlocal/inline_list.h
//
// inlineList: a list of a size known up front that needs no allocation for
// up to N elements; for snapshots taken under a lock.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace halvern::ipnlocal {

template <typename T, size_t N>
class inlineList {
 public:
  explicit inlineList(size_t len) : len_(len) {
    if (len > N) heap_.resize(len);
  }
  inlineList(const inlineList&) = delete;
  inlineList& operator=(const inlineList&) = delete;

  std::span<T> items() { return len_ <= N ? std::span<T>(inline_.data(), len_) : std::span<T>(heap_); }

 private:
  size_t len_;
  std::array<T, N> inline_{};
  std::vector<T> heap_;
};

}  // namespace halvern::ipnlocal
