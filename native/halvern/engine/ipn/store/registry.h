// File: ipn/store/registry.h
//
// The process-wide map from path prefix to store kind; "mem:" is always in it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "ipn/store/store.h"

namespace halvern::ipn::store {

// The first registered prefix path begins with, and its provider.
std::optional<std::pair<std::string, Provider>> FindProvider(const std::string& path);

}  // namespace halvern::ipn::store
