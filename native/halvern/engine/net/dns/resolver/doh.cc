#include "net/dns/resolver/forwarder.h"

namespace halvern::resolver {

Result<std::vector<uint8_t>> forwarder::sendDoHResolver(const Context&, const forwardQuery&,
                                                        const resolverAndDelay& rr) {
  return Errorf("DNS over HTTPS not supported yet: %q", rr.name.Addr);
}

}  // namespace halvern::resolver
