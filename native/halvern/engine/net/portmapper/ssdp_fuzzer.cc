// Reads arbitrary bytes as an SSDP discovery answer: no crash, and header
// values never carry a line break.
#include <cstddef>
#include <cstdint>

#include "base/check.h"
#include "net/portmapper/upnp_disco.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::portmapper;
  (void)MentionsInternetGatewayDevice({data, size});
  auto r = ParseUPnPDiscoResponse({data, size});
  if (!r.ok()) return 0;
  for (const std::string* v : {&r->Location, &r->Server, &r->USN}) {
    HV_CHECK(v->find('\n') == std::string::npos, "header value holds a line break");
  }
  auto kept = ProcessUPnPResponses({*r, *r});
  HV_CHECK(kept.size() == 1, "a repeated answer is kept once");
  return 0;
}
