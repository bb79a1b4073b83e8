// File: net/qvtun/counters.cc
#include "net/qvtun/counters.h"

namespace halvern::qvtun {

const Counters& counters() {
  using clientmetric::NewCounter;
  static const Counters* c = new Counters{
      NewCounter("qvtun_in_from_wg"),
      NewCounter("qvtun_in_from_wg_drop"),
      NewCounter("qvtun_in_from_wg_drop_filter"),
      NewCounter("qvtun_in_from_wg_drop_self_disco"),
      NewCounter("qvtun_out_to_wg"),
      NewCounter("qvtun_out_to_wg_drop"),
      NewCounter("qvtun_out_to_wg_drop_filter"),
      NewCounter("qvtun_out_to_wg_drop_self_disco"),
      NewCounter("qvtun_out_to_wg_drop_qvmp"),
  };
  return *c;
}

}  // namespace halvern::qvtun
