// File: platform/tcpip/wait_queue.h
//
// `WaitQueue`: lets other tasks learn about an endpoint's events without
// blocking in it. A registered channel (one slot is enough) gets a
// non-blocking send of `Unit` when an event in its mask happens; a full slot
// means a notice is already pending. A registered callback serves one task
// that watches many endpoints: it learns which events happened and can queue
// its endpoint, where a shared channel would only say that something did.
#pragma once

#include <cstdint>
#include <functional>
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
  // The callback runs on the task that raised the events, under the
  // endpoint's lock: it must only note them, never call into the endpoint.
  using Callback = std::function<void(uint32_t events)>;
  uint64_t Register(uint32_t mask, Callback cb) {
    std::lock_guard<std::mutex> lk(mu_);
    callbacks_.push_back({mask, std::move(cb), ++last_id_});
    return last_id_;
  }
  void Unregister(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    std::erase_if(callbacks_, [id](const CallbackEntry& e) { return e.id == id; });
  }

  void Notify(uint32_t events) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& e : entries_) {
      if ((e.mask & events) != 0) e.ch.TrySend(Unit{});
    }
    for (auto& e : callbacks_) {
      if ((e.mask & events) != 0) e.cb(e.mask & events);
    }
  }

 private:
  struct Entry {
    uint32_t mask;
    Chan<Unit> ch;
  };
  struct CallbackEntry {
    uint32_t mask;
    Callback cb;
    uint64_t id;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<CallbackEntry> callbacks_;
  uint64_t last_id_ = 0;
};

}  // namespace halvern::tcpip
