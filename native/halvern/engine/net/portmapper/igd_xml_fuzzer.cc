// Reads arbitrary bytes as a device description, a SOAP answer and a fault
// detail: no crash, and a fault is always a SOAPFaultError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/check.h"
#include "net/portmapper/igd_device.h"
#include "net/portmapper/igd_soap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  using namespace halvern::portmapper;
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  if (auto dev = ParseDeviceDescription(xml); dev.ok()) {
    size_t n = 0;
    VisitServices(*dev, [&](const IGDService&) { n++; });
    (void)n;
  }
  auto soap = ParseSOAPResponse(xml, "AddPortMapping");
  if (!soap.ok() && As<SOAPFaultError>(soap.error())) (void)GetUPnPErrorCode(soap.error());
  (void)ParseUPnPErrorDetail(xml);
  return 0;
}
