// File: wgengine/dns_manager.h
//
// The part of the DNS manager the engine drives: apply a configuration,
// shut down. `NewDNSManager` hands the configuration to the OS configurator
// as nameservers, search and match domains; the in-network resolver is not
// consulted.
#pragma once

#include <memory>

#include "base/error.h"
#include "net/dns/config.h"
#include "net/dns/osconfig.h"
#include "types/logger/logger.h"

namespace halvern::wgengine {

class DNSManager {
 public:
  virtual ~DNSManager() = default;
  // Applies cfg; the error of the OS configurator.
  virtual Error Set(const dns::Config& cfg) = 0;
  // Clears what Set installed and closes the OS configurator.
  virtual void Down() = 0;
};

std::shared_ptr<DNSManager> NewDNSManager(logger::Logf logf, std::shared_ptr<dns::OSConfigurator> os);

}  // namespace halvern::wgengine
