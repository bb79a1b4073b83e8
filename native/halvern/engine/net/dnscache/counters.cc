/*
 * Registers four counters on the first call; the initialisers are positional, so their order must
 * match the fields of `Counters`.
 */
#include "net/dnscache/counters.h"

namespace halvern::dnscache {
const Counters& GetCounters() {
  static const Counters c{
      clientmetric::NewCounter("dnscache_zuzu_fallback_ok"),
      clientmetric::NewCounter("dnscache_zuzu_fallback_dial_ok"),
      clientmetric::NewCounter("dnscache_disk_fallback_hit"),
      clientmetric::NewCounter("dnscache_disk_fallback_miss"),
  };
  return c;
}

}  // namespace halvern::dnscache
