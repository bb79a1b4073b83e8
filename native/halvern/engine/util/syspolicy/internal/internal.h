// File: util/syspolicy/internal/internal.h
//
// What the policy setting types need of the policy client: its deferred
// initialisation and its name of the current operating system. The policy
// client of this system always answers with defaults.
#pragma once

#include <string>

#include "types/lazy/lazy.h"

namespace halvern::internal {

// Runs before policy settings are read. No initialiser is registered, so
// Init().Do() always succeeds.
lazy::DeferredInit& Init();

// The policy code's name of the current operating system (the engine's OS
// name), computed once.
const std::string& OSForTesting();

}  // namespace halvern::internal
