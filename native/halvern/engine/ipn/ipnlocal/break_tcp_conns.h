// File: ipn/ipnlocal/break_tcp_conns.h
//
// The local API's debug action that closes every TCP socket of the process
// (the app's own among them), to exercise reconnection. Development builds
// only; elsewhere it refuses.
#pragma once

#include "base/error.h"

namespace halvern::ipnlocal {

// Closes every TCP socket among descriptors 0-999, logging each through
// the process's standard log. Never fails in a development build; other
// builds answer "breakTCPConns is not available in this build".
Error breakTCPConns();

}  // namespace halvern::ipnlocal
