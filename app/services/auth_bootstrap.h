// File: app/services/auth_bootstrap.h
//
// What a failed confirmation of the stored sign-in means for the sign-in
// gate: the service refused the credential (401, 403), or anything else,
// which is worth retrying (no network, time-outs, server errors).
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::services {

enum class BootstrapFailureKind { retriable, credentialRejected };

BootstrapFailureKind classifyBootstrapError(const halvern::Error& err);
// "BootstrapFailureKind.retriable", "BootstrapFailureKind.credentialRejected".
std::string toString(BootstrapFailureKind kind);

}  // namespace velmora::services
