// File: proxymap/proxymap.h
//
// Remembers which mesh peer stands behind a connection that the engine opened
// to a local service on the peer's behalf, keyed by protocol and the engine's
// local socket address, so that the identity lookup can name the caller.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "net/netip/netip.h"
#include "qvtime/clock.h"

namespace halvern::proxymap {

class Mapper {
 public:
  // Lookup retries wait on `clock` (the system clock when null).
  explicit Mapper(std::shared_ptr<qvtime::Clock> clock = nullptr);

  // Refuses a key that is already registered, leaving it unchanged:
  // "proxymap: RegisterIPPortIdentity: already registered: %v/%v=>%v".
  Error RegisterIPPortIdentity(const std::string& proto, const netip::AddrPort& local,
                               const netip::Addr& mesh) HV_EXCLUDES(mu_);
  void UnregisterIPPortIdentity(const std::string& proto, const netip::AddrPort& local) HV_EXCLUDES(mu_);
  // Looks up after waits of 0, 10, 20, 50 and 100 ms, so a registration that
  // lands shortly after the connection still counts; never holds the lock
  // while waiting. Blocks up to 180 ms on a miss.
  std::pair<netip::Addr, bool> WhoIsIPPort(const std::string& proto, const netip::AddrPort& local)
      HV_EXCLUDES(mu_);
  // "no mappings", or one "%v/%v=>%v\n" line per entry.
  std::string String() const HV_EXCLUDES(mu_);

 private:
  using Key = std::pair<std::string, netip::AddrPort>;
  std::shared_ptr<qvtime::Clock> clock_;
  mutable Mutex mu_;
  std::map<Key, netip::Addr> m_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::proxymap
