// File: app/bridge/halvern/testing/error_kind.h
//
// The kind of a bridge client failure as a short text, for test tables:
// "Channel(<code>)", "Missing", "Format", "Type", "State(<message>)", or
// "ok" for nil.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::bridge::testing {

std::string ErrorKind(const halvern::Error& e);

}  // namespace velmora::bridge::testing
