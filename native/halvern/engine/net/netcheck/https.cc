// The HTTPS latency check of one relay region.
#include "base/sprintf.h"
#include "net/netcheck/netcheck.h"

namespace halvern::netcheck {

Result<HTTPSLatency> Client::MeasureHTTPSLatency(const Context&, const corvcfg::ZUZURegion&) {
  return Error::New("no relay client");
}

}  // namespace halvern::netcheck
