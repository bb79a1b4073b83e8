// File: net/httpclient/idle_pool.h
//
// Keep-alive connections waiting for their next request, per connect key
// (proxy, scheme and address). Shared between a transport and the response
// bodies it hands out, so a body finished after its transport is gone just
// closes its connection. Safe for use from any task; connections are closed
// outside the lock.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "net/netio/conn.h"

namespace halvern::httpclient {

struct IdleLimits {
  size_t max_total = 0;     // 0: no limit
  size_t max_per_key = 2;
  Duration timeout{};       // 0: kept until used or closed
};

class IdlePool {
 public:
  // Keeps c under key; when the key is full c is closed instead, and when
  // the pool is full its longest-idle connection is closed to make room.
  void Put(const std::string& key, std::shared_ptr<netio::Conn> c, const IdleLimits& limits);
  // The most recently kept connection for key that has not idled past the
  // timeout (older ones are closed), or null.
  std::shared_ptr<netio::Conn> Take(const std::string& key, const IdleLimits& limits);
  // Closes every kept connection; those in use are not touched.
  void CloseAll();
  size_t Size() const;

 private:
  struct Idle {
    std::shared_ptr<netio::Conn> conn;
    MonoTime since;
  };
  // Moves connections idle past the timeout into `out`.
  void ExpireLocked(const IdleLimits& limits, std::vector<std::shared_ptr<netio::Conn>>& out) HV_REQUIRES(mu_);

  mutable Mutex mu_;
  std::map<std::string, std::deque<Idle>> idle_ HV_GUARDED_BY(mu_);  // oldest first
  size_t count_ HV_GUARDED_BY(mu_) = 0;
};

}  // namespace halvern::httpclient
