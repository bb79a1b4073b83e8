// File: platform/ssh/host_keys.h
//
// Making the server's host keys (host_key.h has what they do).
#pragma once

#include <memory>

#include "base/result.h"

namespace halvern::ssh {

// The server's host keys: an RSA-2048 key and an Ed25519 key, made anew for
// every server start and never written anywhere.
class HostKeys;
Result<std::shared_ptr<const HostKeys>> GenerateHostKeys();

}  // namespace halvern::ssh
