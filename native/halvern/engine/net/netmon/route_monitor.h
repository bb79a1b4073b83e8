// File: net/netmon/route_monitor.h
//
// The OS side of the monitor: an rtnetlink socket joined to the link,
// address and route groups that wakes the monitor only for kernel messages
// that can matter. The socket sits in netio's descriptor wrapper, so Close
// wakes a blocked Receive.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "net/netmon/netlink.h"
#include "types/logger/logger.h"

namespace halvern::netmon {

// One wake-up from the OS monitor.
struct OSMessage {
  bool ignore = false;
  std::string what;  // the message that caused it, for logs and tests
};

class OSMonitor {
 public:
  virtual ~OSMonitor() = default;
  // Idempotent; the first call's error is the result.
  virtual Error Close() = 0;
  // Blocks until the OS reports something worth a look.
  virtual Result<OSMessage> Receive() = 0;
};

// Looks a link up by index; the name filter needs a link's name and kind
// for address and route messages, which carry only the index.
using LinkLookup = std::function<Result<LinkMessage>(int index)>;

// Whether a kernel message cannot matter: address messages and routes of
// uninteresting links, routes to link-local or multicast destinations, routes
// outside the main table and cloned routes. A link that cannot be looked up
// (it went away) is not skippable.
bool IsSkippable(const NetlinkMessage& m, const LinkLookup& lookup);

Result<std::unique_ptr<OSMonitor>> NewRouteMonitor(logger::Logf logf);

}  // namespace halvern::netmon
