// File: ipn/ipnlocal/portlist_services.h
//
// The event a port lister publishes on the bus with the services it found
// listening on this device; the backend reports them in its host
// description.
#pragma once

#include <vector>

#include "corvcfg/hostinfo.h"

namespace halvern::ipnlocal {

struct PortlistServices {
  std::vector<corvcfg::Service> Services;
};

}  // namespace halvern::ipnlocal
