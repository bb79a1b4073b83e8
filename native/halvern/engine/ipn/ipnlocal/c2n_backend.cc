// The backend's side of control-to-node requests.
#include "control/controlclient/map_request.h"
#include "ipn/ipnlocal/local_backend.h"

namespace halvern::ipnlocal {

void LocalBackend::handleC2N(httpapi::ResponseWriter& w, const httpapi::Request& r) { c2n::Dispatch(*this, w, r); }

Result<std::shared_ptr<const netmap::NetworkMap>> LocalBackend::NetmapFromMapResponseForDebug(
    const Context& ctx, const corvcfg::MapResponse& resp) {
  // The keyed state is used here and not handed out.
  persist::PersistView pr;
  {
    MutexLock l(mu_);
    const ipn::PrefsView p = pm_->CurrentPrefs();
    if (p.Valid()) pr = p.Persist();
  }
  return controlclient::NetmapFromMapResponseForDebug(ctx, pr, &resp);
}

std::optional<health::State> LocalBackend::HealthTrackerState() { return health_.CurrentState(); }

}  // namespace halvern::ipnlocal
