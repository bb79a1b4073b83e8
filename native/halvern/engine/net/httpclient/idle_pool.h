// File: net/httpclient/idle_pool.h
//
// Keep-alive connections waiting for their next request, per connect key
// (proxy, scheme and address). Shared between a transport and the response
// bodies it hands out, so a body finished after its transport is gone just
// closes its connection. A connection idle past the timeout is closed by a
// timer on the pool's clock. Safe for use from any task; connections are
// closed outside the lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "net/netio/conn.h"
#include "runtime/timer_source.h"

namespace halvern::httpclient {

struct IdleLimits {
  size_t max_total = 0;  // 0: no limit
  size_t max_per_key = 2;
  Duration timeout{};  // 0: kept until used or closed
};

class IdlePool : public std::enable_shared_from_this<IdlePool> {
 public:
  explicit IdlePool(std::shared_ptr<TimerSource> clock) : clock_(std::move(clock)) {}

  // Keeps c under key; when the key is full c is closed instead, and when
  // the pool is full its longest-idle connection is closed to make room.
  void Put(const std::string& key, std::shared_ptr<netio::Conn> c, const IdleLimits& limits);
  // The most recently kept connection for key, or null.
  std::shared_ptr<netio::Conn> Take(const std::string& key);
  // Closes every kept connection; those in use are not touched.
  void CloseAll();
  size_t Size() const;

 private:
  struct Idle {
    std::shared_ptr<netio::Conn> conn;
    uint64_t seq;                // order of arrival: lower is older
    std::function<bool()> stop;  // stops the idle timer
  };
  // The timer's end: closes the connection if it is still idle.
  void Expire(const std::string& key, uint64_t seq);

  const std::shared_ptr<TimerSource> clock_;
  mutable Mutex mu_;
  std::map<std::string, std::deque<Idle>> idle_ HV_GUARDED_BY(mu_);  // oldest first
  size_t count_ HV_GUARDED_BY(mu_) = 0;
  uint64_t next_seq_ HV_GUARDED_BY(mu_) = 0;
};

}  // namespace halvern::httpclient
