// File: qvd/netstack.h
//
// `NetstackImpl`: what the local backend needs of the userspace TCP/IP glue,
// which the embeddable server files in the system container. The backend
// calls the Update operations under its own lock, one at a time.
#pragma once

#include <any>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "corvcfg/hostinfo.h"
#include "net/netip/netip.h"
#include "types/netmap/netmap.h"

namespace halvern::qvd {

class NetstackImpl {
 public:
  virtual ~NetstackImpl() = default;
  // Starts the glue with the local backend it serves.
  virtual Error Start(std::any backend) = 0;
  // The services this node advertises, as the preferences name them.
  virtual void UpdateActiveVIPServices(const std::vector<std::string>& names) = 0;
  // Each service address of the network map, mapped to its service.
  virtual void UpdateIPServiceMappings(const std::map<netip::Addr, corvcfg::ServiceName>& m) = 0;
  // The backend's current network map; null when it has none.
  virtual void UpdateNetstackIPs(const netmap::NetworkMap* nm) = 0;
};

}  // namespace halvern::qvd
