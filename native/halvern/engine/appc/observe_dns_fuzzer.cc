// Feeds arbitrary bytes to ObserveDNSResponse as a relayed DNS answer; every
// learned address list must stay sorted and free of duplicates.
#include <cstddef>
#include <cstdint>
#include <span>

#include "appc/appc.h"
#include "base/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  // One bus and connector for the whole run (a fresh one per input would
  // spend the run starting and joining workers).
  static const std::shared_ptr<eventbus::Bus> bus = eventbus::Bus::New();
  static const std::shared_ptr<appc::AppConnector> c = appc::AppConnector::NewAppConnector(
      appc::Options{.logf = logger::Logf([](std::string_view, logger::Args) {}), .eventBus = bus});
  c->UpdateDomainsAndRoutes({"www.app.test", "a.test", "*.example.com"}, {netip::MustParsePrefix("192.0.2.0/24")});
  (void)c->ObserveDNSResponse(std::span<const uint8_t>(data, size));
  HV_CHECK(!c->Wait(Background()), "queue shut down");
  for (const auto& [domain, addrs] : c->DomainRoutes()) {
    HV_CHECK(!domain.empty(), "empty domain recorded");
    for (size_t i = 1; i < addrs.size(); ++i) {
      HV_CHECK(appc::compareAddr(addrs[i - 1], addrs[i]) < 0, "addresses not sorted and unique");
    }
  }
  (void)c->ClearRoutes();
  return 0;
}
