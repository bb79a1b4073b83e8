// Parses arbitrary bytes as a disco plaintext: no crash; a parsed message
// written back parses to the same message, and its summary is never empty.
// The one exception: an unknown version of the relay-endpoint messages reads
// as an empty message, and an endpoint without addresses is too short to read.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "base/check.h"
#include "disco/disco.h"

namespace {

bool WithoutAddresses(const halvern::disco::Message& m) {
  using namespace halvern::disco;
  if (auto* v = std::get_if<CallMeMaybeVia>(&m)) return v->AddrPorts.empty();
  if (auto* r = std::get_if<AllocateUDPRelayEndpointResponse>(&m)) return r->Endpoint.AddrPorts.empty();
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  auto m = disco::Parse({data, size});
  if (!m.ok()) return 0;
  HV_CHECK(!disco::MessageSummary(*m).empty(), "every message has a summary");
  auto back = disco::Parse(disco::Marshal(*m));
  if (!back.ok()) {
    HV_CHECK(WithoutAddresses(*m), "a written message parses back");
    return 0;
  }
  HV_CHECK(*back == *m, "a written message parses back to itself");
  return 0;
}
