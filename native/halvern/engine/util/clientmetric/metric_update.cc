#include "util/clientmetric/metric_update.h"

#include "base/sprintf.h"
#include "types/wire/record.h"

namespace halvern::clientmetric {

constexpr auto kMetricUpdateFields =
    wire::Fields(HV_WIRE_FIELD_AS(MetricUpdate, Name, "name"), HV_WIRE_FIELD_AS(MetricUpdate, Type, "type"),
                 HV_WIRE_FIELD_AS(MetricUpdate, Value, "value"), HV_WIRE_FIELD_AS(MetricUpdate, Op, "op"));
HV_WIRE_DEFINE(MetricUpdate, kMetricUpdateFields)

Error ApplyUpdate(Registry& reg, const MetricUpdate& u) {
  clientmetric::Type type;
  if (u.Type == "counter") {
    type = Type::kCounter;
  } else if (u.Type == "gauge") {
    type = Type::kGauge;
  } else {
    return Error::New(Sprintf("unknown metric type %q", u.Type));
  }
  if (u.Op != "" && u.Op != "add" && u.Op != "set") return Error::New(Sprintf("unknown metric op %q", u.Op));
  HV_ASSIGN_OR_RETURN(Metric * m, reg.GetOrCreate(u.Name, type));
  if (u.Op == "set") {
    m->Set(u.Value);
  } else {
    m->Add(u.Value);
  }
  return Error();
}

}  // namespace halvern::clientmetric
