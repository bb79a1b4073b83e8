// File: client/local/local_internal.h
//
// Shared by this package's files and tests: the error-body readers and the
// notification decoder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ipn/notify.h"

namespace halvern::local::internal {

// The most a response body, or one notification, may hold.
inline constexpr size_t kMaxResponseBody = size_t{64} << 20;

// The text of the body's JSON member "Error" (matched in any letter case)
// when it is there and not empty; otherwise fallback.
Error bestError(Error fallback, std::string_view body);
// That member when it is not empty; otherwise the body trimmed of white
// space.
std::string errorMessageFromBody(std::string_view body);

// One notification from its JSON object. The health state is not read.
Error DecodeNotify(std::string_view js, ipn::Notify* n);

}  // namespace halvern::local::internal
