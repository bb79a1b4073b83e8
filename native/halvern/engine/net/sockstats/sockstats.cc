/*
 * Turns a socket label into text by using its number as an index into a name table, so the table's
 * order must follow the enum's values.
 */
#include "net/sockstats/sockstats.h"

#include <array>

namespace halvern::sockstats {

std::string LabelString(Label l) {
  static constexpr std::array<const char*, 13> kNames = {
      "ControlClientAuto", "ControlClientDialer", "ZUZUHTTPClient",    "LogtailLogger",     "DNSForwarderDoH",
      "DNSForwarderUDP",   "NetcheckClient",      "PortmapperClient",  "MagicsockConnUDP4", "MagicsockConnUDP6",
      "NetlogLogger",      "SockstatlogLogger",   "DNSForwarderTCP"};
  const auto v = static_cast<size_t>(l);
  // 12 is the last index; 13 falls through.
  if (v < kNames.size()) return kNames[v];
  return "Label(" + std::to_string(v) + ")";
}

}  // namespace halvern::sockstats
