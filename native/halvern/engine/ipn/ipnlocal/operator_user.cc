// The operator account named in the prefs, and its user ID.
#include "ipn/ipnlocal/local_backend.h"
#include "util/osuser/osuser.h"

namespace halvern::ipnlocal {

std::string LocalBackend::OperatorUserName() {
  MutexLock l(mu_);
  const ipn::PrefsView p = currentPrefsLocked();
  return p.Valid() ? p->OperatorUser : std::string();
}

std::string LocalBackend::OperatorUserID() {
  const std::string name = OperatorUserName();
  if (name.empty()) return "";
  Result<osuser::LookupResult> r = osuser::lookup(name, osuser::PlatformLookupUser, false);
  if (!r.ok()) {
    logf_("error looking up operator %q uid: %v", name, r.error());
    return "";
  }
  return r->user.Uid;
}

}  // namespace halvern::ipnlocal
