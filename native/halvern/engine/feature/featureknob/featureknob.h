// File: feature/featureknob/featureknob.h
//
// Whether this build on this host may offer a feature at all, before any
// preference or policy is looked at. Each test answers with the error to
// show the user, or none.
#pragma once

#include "base/result.h"

namespace halvern::featureknob {

// Fails in sandboxed GUI builds and while QV_DISABLE_SSH_SERVER is set
// (read on each call).
Error CanRunCorvaneSSH();

// Fails on the NAS distributions whose packages cannot route for others.
Error CanUseExitNode();

}  // namespace halvern::featureknob
