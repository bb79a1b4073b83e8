#include "wgengine/wgint/wgint.h"

namespace halvern::wgint {

Time Peer::LastHandshake() const {
  int64_t ns = p_->LastHandshakeNano();
  if (ns == 0) return Time();
  return Time::UnixNano(ns);
}

}  // namespace halvern::wgint
