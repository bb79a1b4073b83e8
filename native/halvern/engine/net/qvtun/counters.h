// File: net/qvtun/counters.h
//
// The wrapper's process-wide client metrics, published once per process.
#pragma once

#include <memory>

#include "metrics/vars.h"

namespace halvern::qvtun {

struct Counters {
  std::shared_ptr<metrics::IntVar> in_from_wg;
  std::shared_ptr<metrics::IntVar> in_from_wg_drop;
  std::shared_ptr<metrics::IntVar> in_from_wg_drop_filter;
  std::shared_ptr<metrics::IntVar> in_from_wg_drop_self_disco;
  std::shared_ptr<metrics::IntVar> out_to_wg;
  std::shared_ptr<metrics::IntVar> out_to_wg_drop;
  std::shared_ptr<metrics::IntVar> out_to_wg_drop_filter;
  std::shared_ptr<metrics::IntVar> out_to_wg_drop_self_disco;
  std::shared_ptr<metrics::IntVar> out_to_wg_drop_qvmp;
};

const Counters& counters();

}  // namespace halvern::qvtun
