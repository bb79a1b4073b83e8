#include "feature/featureknob/featureknob.h"

#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "version/distro/distro.h"
#include "version/version.h"

namespace halvern::featureknob {

Error CanRunCorvaneSSH() {
  if (version::IsSandboxedMacOS()) {
    return Errorf("The Corvane SSH server does not run in sandboxed Corvane GUI builds.");
  }
  if (envknob::boolOr("QV_DISABLE_SSH_SERVER", false)) {
    return Errorf("The Corvane SSH server has been administratively disabled.");
  }
  return Error();
}

Error CanUseExitNode() {
  const distro::Distro d = distro::Get();
  if (d == "synology" || d == "qnap") return Errorf("Corvane exit nodes cannot be used on %s", d);
  return Error();
}

}  // namespace halvern::featureknob
