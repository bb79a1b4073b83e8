/*
 * Classifies socket errors by the OS error number found in the error chain, so a plain error with
 * the same text matches no class.
 */
#include "net/neterror/neterror.h"

#include <cerrno>
#include <initializer_list>

#include "base/sprintf.h"
#include "net/netio/conn.h"
#include "net/netio/fd.h"

namespace halvern::neterror {
namespace {

bool HasErrno(const Error& err, std::initializer_list<int> values) {
  // An error without an OSError in its chain, the empty error included, matches no number.
  const auto* os = As<netio::OSError>(err);
  if (os == nullptr) return false;
  for (int v : values) {
    if (os->errno_value() == v) return true;
  }
  return false;
}

}  // namespace

bool PacketWasTruncated(const Error&) { return false; }

bool IsUDPReadFeedback(const Error& err) { return HasErrno(err, {EHOSTUNREACH, ENETUNREACH}); }

bool IsUDPReadUnknown(const Error& err) { return HasErrno(err, {EADDRNOTAVAIL}); }

bool IsClosedPipeError(const Error& err) {
  return HasErrno(err, {EPIPE, ENOTCONN}) || Is(err, netio::ErrClosed());
}

std::string ErrUDPGSODisabled::Message() const {
  return Sprintf("disabled UDP GSO on %s, NIC(s) may not support checksum offload", OnLaddr);
}

std::vector<Error> ErrUDPGSODisabled::Unwrap() const {
  // Exposing the retry error lets Is and As find it through this wrapper; an empty one is left
  // out.
  if (!RetryErr) return {};
  return {RetryErr};
}

}  // namespace halvern::neterror
