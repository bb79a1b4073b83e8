// Mapping through the gateway's UPnP IGD service.
#include "net/portmapper/client.h"

namespace halvern::portmapper {

std::pair<netip::AddrPort, bool> Client::getUPnPPortMapping(const Context&, const netip::Addr&,
                                                            const netip::AddrPort&, uint16_t) {
  return {netip::AddrPort(), false};
}

}  // namespace halvern::portmapper
