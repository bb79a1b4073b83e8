// File: ipn/store/store.h
//
// Opening a state store from a path: a registered prefix ("mem:") picks that
// kind of store, anything else is a state file.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "ipn/state_store.h"
#include "types/logger/logger.h"

namespace halvern::ipn::store {

using Provider = std::function<Result<std::shared_ptr<StateStore>>(logger::Logf, const std::string& path)>;

// Adds a kind of store under a path prefix; only during start-up. An empty
// or already registered prefix is fatal.
void Register(const std::string& prefix, Provider provider);

// The store for path. A state file in the sealed format is refused, as this
// build has no sealing provider.
Result<std::shared_ptr<StateStore>> New(logger::Logf logf, const std::string& path);

}  // namespace halvern::ipn::store
