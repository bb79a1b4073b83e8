// File: platform/tcpip/wait_queue.h
//
// `WaitQueue`: lets other tasks learn about an endpoint's events without
// blocking in it. A registered channel (one slot is enough) gets a
// non-blocking send of `Unit` when an event in its mask happens; a full slot
// means a notice is already pending.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/chan.h"

namespace halvern::tcpip {

class WaitQueue {
 public:
  static constexpr uint32_t kReadable = 1 << 0;
  static constexpr uint32_t kWritable = 1 << 1;
  static constexpr uint32_t kHangUp = 1 << 2;  // peer finished sending, or the connection ended
  static constexpr uint32_t kError = 1 << 3;

  void Register(uint32_t mask, const Chan<Unit>& ch) {
    std::lock_guard<std::mutex> lk(mu_);
    entries_.push_back({mask, ch});
  }
  void Unregister(const Chan<Unit>& ch) {
    std::lock_guard<std::mutex> lk(mu_);
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].ch == ch) {
        entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(i));
        return;
      }
    }
  }
  void Notify(uint32_t events) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& e : entries_) {
      if ((e.mask & events) != 0) e.ch.TrySend(Unit{});
    }
  }

 private:
  struct Entry {
    uint32_t mask;
    Chan<Unit> ch;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace halvern::tcpip
