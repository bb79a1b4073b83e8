#include "ipn/ipnlocal/peerapi_backend.h"

#include <typeindex>

#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/node_backend.h"
#include "net/dns/resolver/resolver.h"

namespace halvern::ipnlocal {

namespace {

class peerAPIBackend final : public peerapi::Backend {
 public:
  explicit peerAPIBackend(std::weak_ptr<LocalBackend> b) : b_(std::move(b)) {}

  std::optional<WhoIsResult> WhoIs(const std::string& proto, const netip::AddrPort& ipp) override {
    auto b = b_.lock();
    if (!b) return std::nullopt;
    auto r = b->WhoIs(proto, ipp);
    if (!r) return std::nullopt;
    return WhoIsResult{r->node, r->profile};
  }
  std::shared_ptr<const netmap::NetworkMap> NetMapNoPeers() override {
    auto b = b_.lock();
    return b ? b->NetMapNoPeers() : nullptr;
  }
  std::optional<corvcfg::PeerCapMap> PeerCaps(const netip::Addr& src) override {
    auto b = b_.lock();
    return b ? b->PeerCaps(src) : std::nullopt;
  }
  bool OfferingExitNode() override {
    auto b = b_.lock();
    if (!b) return false;
    const ipn::PrefsView p = b->Prefs();
    return p.Valid() && p.AdvertisesExitNode();
  }
  // This system runs no app connector.
  bool OfferingAppConnector() override { return false; }
  bool allowExitNodeDNSProxyToServeName(std::string_view name) override {
    auto b = b_.lock();
    return b && b->allowExitNodeDNSProxyToServeName(name);
  }
  Error ObserveDNSResponse(std::span<const uint8_t>) override { return Error(); }
  std::shared_ptr<const filter::Filter> GetFilter() override {
    auto b = b_.lock();
    return b ? b->currentNode()->filterAtomic.Load() : nullptr;
  }
  bool OnlyNetstack() override {
    auto b = b_.lock();
    return b && b->IsNetstack();
  }
  std::shared_ptr<ipnext::Extension> FindExtension(std::type_index type) override {
    auto b = b_.lock();
    return b ? b->FindExtension(type) : nullptr;
  }
  qvd::System* Sys() override {
    auto b = b_.lock();
    return b ? b->Sys() : nullptr;
  }

  std::shared_ptr<LocalBackend> owner() const { return b_.lock(); }

 private:
  const std::weak_ptr<LocalBackend> b_;
};

class resolverDNSQueryHandler final : public peerapi::peerDNSQueryHandler {
 public:
  explicit resolverDNSQueryHandler(std::shared_ptr<resolver::Resolver> r) : r_(std::move(r)) {}
  Result<std::vector<uint8_t>> HandlePeerDNSQuery(const Context& ctx, std::span<const uint8_t> query,
                                                  const netip::AddrPort& from,
                                                  const peerapi::DNSNameFilter& allowName) override {
    return r_->HandlePeerDNSQuery(ctx, query, from, allowName);
  }

 private:
  const std::shared_ptr<resolver::Resolver> r_;
};

}  // namespace

std::shared_ptr<LocalBackend> backendOfPeerAPI(peerapi::Backend& b) {
  auto* p = dynamic_cast<peerAPIBackend*>(&b);
  return p ? p->owner() : nullptr;
}

std::shared_ptr<peerapi::Backend> newPeerAPIBackend(std::weak_ptr<LocalBackend> b) {
  return std::make_shared<peerAPIBackend>(std::move(b));
}

std::shared_ptr<peerapi::peerDNSQueryHandler> newPeerDNSQueryHandler(std::shared_ptr<resolver::Resolver> r) {
  if (!r) return nullptr;
  return std::make_shared<resolverDNSQueryHandler>(std::move(r));
}

}  // namespace halvern::ipnlocal
