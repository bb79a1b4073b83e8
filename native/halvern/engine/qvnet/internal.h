// File: qvnet/internal.h
//
// Package-internal helpers shared by the start and listener code.
#pragma once

#include <memory>

#include "qvtime/clock.h"

namespace halvern::qvnet {

// The clock of hand-over and auth-loop waits.
std::shared_ptr<qvtime::Clock> serverClock();

}  // namespace halvern::qvnet
