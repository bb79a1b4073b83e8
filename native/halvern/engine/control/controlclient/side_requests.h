// File: control/controlclient/side_requests.h
//
// The errors of the one-off requests `Direct` sends over the Noise channel
// besides registration and the map poll (SetDNS, DoNoiseRequest,
// SetDeviceAttrs).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace halvern::controlclient {

// An error that wraps another: its text is the wrapped error's text.
class apiResponseError final : public ErrorImpl {
 public:
  explicit apiResponseError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  Error err_;
};

// "no noise client"
const Error& errNoNoiseClient();
// "no node key"
const Error& errNoNodeKey();

// Device attributes get this long for their answer.
inline constexpr Duration kSetDeviceAttrsTimeout = 30 * kSecond;

}  // namespace halvern::controlclient
