// File: util/clientmetric/metric_update.h
//
// `MetricUpdate`: a local client's request to create or change a client
// metric by name, as JSON {"name", "type", "value", "op"}.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "types/wire/codec.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::clientmetric {

struct MetricUpdate {
  std::string Name;
  std::string Type;  // "counter" or "gauge"
  int64_t Value = 0;
  std::string Op;  // "add", "set", or "" for add
};
HV_WIRE_DECLARE(MetricUpdate);

// Creates the metric when it does not exist yet and applies the update. The
// name comes from outside, so every fault is an error, never an abort.
Error ApplyUpdate(Registry& reg, const MetricUpdate& u);

}  // namespace halvern::clientmetric
