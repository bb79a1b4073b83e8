/*
 * Builds the one Counters on first call and never frees it, so it stays usable during static
 * destruction.
 */
#include "net/dns/resolver/counters.h"

namespace halvern::resolver {

Counters& counters() {
  static Counters* c = new Counters();
  return *c;
}

}  // namespace halvern::resolver
