// File: ipn/store/migrate.h
//
// Whether an existing state file is in the format its path asks for: plain,
// or hardware-sealed for a "tpmseal:" path. This build cannot seal or unseal,
// so a mismatch is an error rather than a conversion.
#pragma once

#include <string>

#include "base/error.h"

namespace halvern::ipn::store {

// A missing or empty file, or one already in the wanted format, passes.
Error CheckStateFileFormat(const std::string& path);

}  // namespace halvern::ipn::store
