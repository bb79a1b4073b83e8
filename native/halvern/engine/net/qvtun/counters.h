// File: net/qvtun/counters.h
//
// The wrapper's client metrics, registered once per process.
#pragma once

#include "util/clientmetric/clientmetric.h"

namespace halvern::qvtun {

struct Counters {
  clientmetric::Metric* in_from_wg;
  clientmetric::Metric* in_from_wg_drop;
  clientmetric::Metric* in_from_wg_drop_filter;
  clientmetric::Metric* in_from_wg_drop_self_disco;
  clientmetric::Metric* out_to_wg;
  clientmetric::Metric* out_to_wg_drop;
  clientmetric::Metric* out_to_wg_drop_filter;
  clientmetric::Metric* out_to_wg_drop_self_disco;
  clientmetric::Metric* out_to_wg_drop_qvmp;
};

const Counters& counters();

}  // namespace halvern::qvtun
