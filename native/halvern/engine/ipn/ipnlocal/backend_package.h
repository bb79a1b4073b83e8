// Process-wide registrations of the local backend: knobs, health warnings,
// client metrics and the attestation-key hook, made once per process.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "health/health.h"
#include "types/logger/logger.h"
#include "types/persist/persist.h"

namespace halvern::ipnlocal {

// Runs the registrations on the first call; later calls do nothing.
void registerPackage();

// The knob "QV_DEBUG_CONTROL_FLAGS" split at every comma; empty when unset.
std::vector<std::string> getControlDebugFlags();

const health::Warnable* invalidPacketFilterWarnable();
const health::Warnable* warnSyncDisabled();
const health::Warnable* warnSSHSELinux();
const health::Warnable* warnNoSNATExitNode();
const health::Warnable* noCorvnetLockStateDirWarnable();

// Fills a missing hardware attestation key of st; reports whether it did.
// This platform makes no such keys, so it never does.
Result<bool> generateAttestationKeyIfEmpty(persist::Persist& st, logger::Logf logf);

}  // namespace halvern::ipnlocal
