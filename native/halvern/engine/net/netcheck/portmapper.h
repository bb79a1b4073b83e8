// File: net/netcheck/portmapper.h
//
// What the NAT report asks of the port mapper: which mapping protocols the
// home router answers.
#pragma once

#include "base/result.h"
#include "runtime/context.h"

namespace halvern::netcheck {

struct PortMapProbeResult {
  bool PCP = false;
  bool PMP = false;
  bool UPnP = false;
};

class PortMapper {
 public:
  virtual ~PortMapper() = default;
  // Asks the home router; may take as long as it takes.
  virtual Result<PortMapProbeResult> Probe(const Context& ctx) = 0;
  // The error Probe returns when the gateway's address is not one a home
  // router would have; not worth a log line.
  virtual bool IsGatewayRangeError(const Error& err) const = 0;
};

}  // namespace halvern::netcheck
