// File: net/neterror/neterror.h
//
// Classification of socket errors for the UDP receive loop and the rebind
// decision. Each predicate looks through wrapped errors for the OS error
// number (netio::OSError).
#pragma once

#include <string>

#include "base/error.h"

namespace halvern::neterror {

// Linux reports a cut datagram with MSG_TRUNC, never as an error.
bool PacketWasTruncated(const Error& err);
// EHOSTUNREACH or ENETUNREACH: reachability news; keep reading.
bool IsUDPReadFeedback(const Error& err);
// EADDRNOTAVAIL: ignored by the receive loop.
bool IsUDPReadUnknown(const Error& err);
// EPIPE, ENOTCONN, or a closed connection or pipe.
bool IsClosedPipeError(const Error& err);

// A batch send that had to turn UDP segmentation offload off and retry.
class ErrUDPGSODisabled final : public ErrorImpl {
 public:
  ErrUDPGSODisabled(std::string on_laddr, Error retry_err)
      : OnLaddr(std::move(on_laddr)), RetryErr(std::move(retry_err)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override;

  const std::string OnLaddr;
  const Error RetryErr;
};

}  // namespace halvern::neterror
