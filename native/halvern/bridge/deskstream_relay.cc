// The desk relay: a session's video through the outside relay server.
#include <memory>
#include <string>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_host.h"

namespace halvern::bridge {

// No relay client yet: the session streams over UDP.
bool startDeskRelay(Bridge& b, const std::shared_ptr<deskStreamHost>&, const std::shared_ptr<deskSession>& s,
                    const std::string& addr, const std::string&, int64_t cap_bps) {
  b.backendLogf("deskstream: session %d: relay %s (cap %d) not supported on this host — streaming udp", s->id, addr,
                cap_bps);
  return false;
}

}  // namespace halvern::bridge
