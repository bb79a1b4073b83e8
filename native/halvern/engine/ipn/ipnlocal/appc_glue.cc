// The app connector behind the backend's interface, the backend's holder
// of it, and the decoding of its capability attributes.
#include "ipn/ipnlocal/appc_glue.h"

#include "appc/appc.h"
#include "types/wire/record.h"

namespace halvern::ipnlocal {

namespace {

// Forwards each call to the shared connector; only DomainRoutes changes the form of the answer.
class appcAdapter final : public appcConnector {
 public:
  explicit appcAdapter(std::shared_ptr<appc::AppConnector> c) : c_(std::move(c)) {}
  void Close() override { c_->Close(); }
  bool hasStoredRoutes() const override { return c_->hasStoredRoutes(); }
  void UpdateDomainsAndRoutes(std::vector<std::string> domains, std::vector<netip::Prefix> routes) override {
    c_->UpdateDomainsAndRoutes(std::move(domains), std::move(routes));
  }
  std::optional<std::map<std::string, std::vector<netip::Addr>>> DomainRoutes() override {
    auto m = c_->DomainRoutes();
    // An empty map becomes nullopt, so callers have one form of "nothing learned" to test for.
    if (m.empty()) return std::nullopt;
    return m;
  }
  Error ObserveDNSResponse(std::span<const uint8_t> res) override { return c_->ObserveDNSResponse(res); }
  Error ClearRoutes() override { return c_->ClearRoutes(); }

 private:
  const std::shared_ptr<appc::AppConnector> c_;
};

}  // namespace

std::shared_ptr<appcConnector> newAppcConnector(appcConnectorConfig cfg) {
  return std::make_shared<appcAdapter>(appc::AppConnector::NewAppConnector(appc::Options{
      .logf = std::move(cfg.logf),
      .eventBus = std::move(cfg.bus),
      .routeInfo = std::move(cfg.routeInfo),
      .hasStoredRoutes = cfg.hasStoredRoutes,
      .clock = std::move(cfg.clock),
  }));
}

std::shared_ptr<appcConnector> appcHolder::Current() const {
  MutexLock l(mu_);
  // Returns a counted reference, so callers use the connector without mu_ held. One they still
  // hold after Replace or Close has already been closed.
  return connector_;
}

void appcHolder::SetFactory(appcConnectorFactory f) {
  MutexLock l(mu_);
  factory_ = std::move(f);
}

bool appcHolder::NeedsNew(bool storeRoutes) const {
  MutexLock l(mu_);
  return !connector_ || connector_->hasStoredRoutes() != storeRoutes;
}

void appcHolder::Replace(appcConnectorConfig cfg) {
  MutexLock l(mu_);
  // The old connector is closed before the factory runs, so the two don't work side by side. Both
  // steps happen under mu_, so Current never sees the closed one in between.
  if (connector_) connector_->Close();
  connector_ = factory_ ? factory_(std::move(cfg)) : nullptr;
}

void appcHolder::Close() {
  MutexLock l(mu_);
  // Does nothing without a connector, so repeated calls are fine.
  if (connector_) connector_->Close();
  connector_ = nullptr;
}

Result<std::vector<appctype::AppConnectorAttr>> decodeAppConnectorAttrs(
    std::span<const corvcfg::RawMessage> values) {
  std::vector<appctype::AppConnectorAttr> out;
  out.reserve(values.size());
  for (const corvcfg::RawMessage& raw : values) {
    appctype::AppConnectorAttr attr;
    // Returning at the first error drops what was decoded so far. A successful result therefore
    // has one attribute per value, in the same order, and an empty input gives an empty list.
    if (Error err = wire::Unmarshal(raw.str(), &attr)) return err;
    out.push_back(std::move(attr));
  }
  return out;
}

}  // namespace halvern::ipnlocal
