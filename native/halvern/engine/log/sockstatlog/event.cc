#include "log/sockstatlog/event.h"

#include <string_view>

namespace halvern::sockstatlog {

std::string EncodeEvent(const Event& e) {
  std::string out = "{\"t\":" + std::to_string(e.Time) + ",\"d\":" + std::to_string(e.Duration);
  if (e.IsCellularInterface != 0) out += ",\"c\":" + std::to_string(e.IsCellularInterface);
  // Map keys are written as text and sorted as text, as JSON encoders do.
  std::map<std::string, DeltaStat> stats;
  for (const auto& [label, d] : e.Stats) stats[std::to_string(static_cast<int>(label))] = d;
  out += ",\"s\":{";
  std::string_view sep;
  for (const auto& [key, d] : stats) {
    out.append(sep).append("\"").append(key).append("\":[");
    out.append(std::to_string(d.a)).append(",").append(std::to_string(d.b)).append("]");
    sep = ",";
  }
  out += "}}";
  return out;
}

}  // namespace halvern::sockstatlog
