// File: net/qvtun/counters.cc
#include "net/qvtun/counters.h"

#include <string_view>

namespace halvern::qvtun {
namespace {

std::shared_ptr<metrics::IntVar> NewCounter(std::string_view name) {
  auto v = std::make_shared<metrics::IntVar>();
  metrics::Publish(name, v);
  return v;
}

}  // namespace

const Counters& counters() {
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
