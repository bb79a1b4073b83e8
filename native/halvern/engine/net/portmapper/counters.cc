/*
 * Builds the port mapper's metrics on demand and keeps them in function-local statics. The fixed
 * set is made together on the first call, while UPnP error counters join a map one by one as new
 * codes turn up.
 */
#include "net/portmapper/counters.h"

#include <map>
#include <string_view>

#include "base/mutex.h"
#include "base/sprintf.h"

namespace halvern::portmapper {
namespace {

Counter NewCounter(std::string_view name) { return clientmetric::NewCounter(name); }

}  // namespace

const Counters& GetCounters() {
  // Filled by position, and every field has the same type: a swapped or missing line still
  // compiles but counts under the wrong name, so keep the header's field order.
  static const Counters c{
      NewCounter("portmap_pmp_sent"),
      NewCounter("portmap_pcp_sent"),
      NewCounter("portmap_upnp_sent"),
      NewCounter("portmap_pxp_response"),
      NewCounter("portmap_pcp_ok"),
      NewCounter("portmap_pcp_not_authorized"),
      NewCounter("portmap_pcp_address_mismatch"),
      NewCounter("portmap_pcp_unhandled_response_code"),
      NewCounter("portmap_pmp_ok"),
      NewCounter("portmap_pmp_not_authorized"),
      NewCounter("portmap_pmp_network_failure"),
      NewCounter("portmap_pmp_out_of_resources"),
      NewCounter("portmap_pmp_unhandled_response_code"),
      NewCounter("portmap_pmp_unhandled_opcode"),
      NewCounter("portmap_upnp_response"),
      NewCounter("portmap_upnp_response_alternate_port"),
      NewCounter("portmap_upnp_ok"),
      NewCounter("portmap_upnp_parse_err"),
      NewCounter("portmap_upnp_updated_meta"),
      NewCounter("portmap_upnp_select_legacy"),
      NewCounter("portmap_upnp_select_single"),
      NewCounter("portmap_upnp_select_multiple"),
      NewCounter("portmap_upnp_select_external_public"),
      NewCounter("portmap_upnp_select_external_private"),
      NewCounter("portmap_upnp_select_up"),
      NewCounter("portmap_upnp_select_none"),
  };
  return c;
}

Counter UPnPErrorsMetric(int code) {
  static Mutex mu;
  static std::map<int, Counter> by_code;  // under mu
  MutexLock l(mu);
  // A new code gets a null entry here, so null means not made yet. The lock covers lookup and
  // creation, so concurrent callers share one counter.
  Counter& c = by_code[code];
  if (!c) {
    // Code -3 yields the suffix "minus_3". Widening to 64 bits before negating keeps INT_MIN from
    // overflowing.
    c = NewCounter(code >= 0 ? Sprintf("portmap_upnp_errors_with_code_%d", code)
                             : Sprintf("portmap_upnp_errors_with_code_minus_%d", -static_cast<int64_t>(code)));
  }
  return c;
}

}  // namespace halvern::portmapper
