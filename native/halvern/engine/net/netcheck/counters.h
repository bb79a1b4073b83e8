// File: net/netcheck/counters.h
//
// The package's client metrics, created on first use.
#pragma once

#include "util/clientmetric/clientmetric.h"

namespace halvern::netcheck {

using Counter = clientmetric::Metric;

Counter& MetricReport();
Counter& MetricReportFull();
Counter& MetricReportError();
Counter& MetricSTUNSend4();
Counter& MetricSTUNSend6();
Counter& MetricSTUNRecv4();
Counter& MetricSTUNRecv6();
Counter& MetricHTTPSMeasure();

}  // namespace halvern::netcheck
