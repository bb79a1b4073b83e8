/*
 * Defines one accessor per netcheck metric from a single macro, so callers share a counter that is
 * made at its first use.
 */
#include "net/netcheck/counters.h"

namespace halvern::netcheck {

// The local static is initialised once even when threads race on the first call. Each expansion
// has its own, and nothing here deletes it.
#define HV_NETCHECK_COUNTER(fn, name)                           \
  Counter& fn() {                                               \
    static Counter* const c = clientmetric::NewCounter(name);   \
    return *c;                                                  \
  }

HV_NETCHECK_COUNTER(MetricReport, "netcheck_report")
HV_NETCHECK_COUNTER(MetricReportFull, "netcheck_report_full")
HV_NETCHECK_COUNTER(MetricReportError, "netcheck_report_error")
HV_NETCHECK_COUNTER(MetricSTUNSend4, "netcheck_stun_send_ipv4")
HV_NETCHECK_COUNTER(MetricSTUNSend6, "netcheck_stun_send_ipv6")
HV_NETCHECK_COUNTER(MetricSTUNRecv4, "netcheck_stun_recv_ipv4")
HV_NETCHECK_COUNTER(MetricSTUNRecv6, "netcheck_stun_recv_ipv6")
HV_NETCHECK_COUNTER(MetricHTTPSMeasure, "netcheck_https_measure")

#undef HV_NETCHECK_COUNTER

}  // namespace halvern::netcheck
