/*
 * Implements comparing and copying of router configurations, plus a router that logs each call and
 * reports success without touching the host.
 */
#include "wgengine/router/router.h"

namespace halvern::router {
namespace {

class FakeRouter final : public Router {
 public:
  explicit FakeRouter(logger::Logf logf) : logf_(std::move(logf)) {}
  Error Up() override {
    logf_("[v1] warning: fakeRouter.Up: not implemented.");
    return Error();
  }
  // Returning success makes Reconfig record the configuration as applied, so it is not sent again
  // until it changes.
  Error Set(const Config*) override {
    logf_("[v1] warning: fakeRouter.Set: not implemented.");
    return Error();
  }
  Error Close() override {
    logf_("[v1] warning: fakeRouter.Close: not implemented.");
    return Error();
  }

 private:
  logger::Logf logf_;
};

}  // namespace

bool Equal(const Config* a, const Config* b) {
  if (a == nullptr || b == nullptr) return a == b;
  // A field added to Config must be compared here too; otherwise Reconfig would miss a change in
  // that field alone and not call the router.
  return a->LocalAddrs == b->LocalAddrs && a->Routes == b->Routes && a->LocalRoutes == b->LocalRoutes &&
         a->NewMTU == b->NewMTU && a->SubnetRoutes == b->SubnetRoutes && a->SNATSubnetRoutes == b->SNATSubnetRoutes &&
         a->StatefulFiltering == b->StatefulFiltering && a->NetfilterMode == b->NetfilterMode &&
         a->NetfilterKind == b->NetfilterKind && a->RemoveCGNATDropRule == b->RemoveCGNATDropRule;
}

std::shared_ptr<Config> Clone(const Config* c) {
  if (c == nullptr) return nullptr;
  return std::make_shared<Config>(*c);
}

std::shared_ptr<Router> NewFake(logger::Logf logf) { return std::make_shared<FakeRouter>(std::move(logf)); }

}  // namespace halvern::router
