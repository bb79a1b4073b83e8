/*
 * Copies machine keys into fixed-size key arrays and holds a context's deadline on a connection
 * for one scope.
 */
#include "control/controlbase/handshake_internal.h"

#include <algorithm>
#include <vector>

#include "base/sprintf.h"
#include "platform/wireguard/crypto.h"

namespace halvern::controlbase::internal {

wireguard::Key PrivateKeyBytes(const key::MachinePrivate& k) {
  std::vector<uint8_t> raw = k.UntypedBytes();
  wireguard::Key out;
  std::copy(raw.begin(), raw.end(), out.begin());
  // The vector is a second copy of the private key, and its destructor would free the memory
  // without clearing it.
  wireguard::SecureZero(raw.data(), raw.size());
  return out;
}

wireguard::Key PublicKeyBytes(const key::MachinePublic& k) {
  std::vector<uint8_t> raw = k.UntypedBytes();
  wireguard::Key out;
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

ScopedDeadline::ScopedDeadline(const Context& ctx, netio::Conn& conn) : conn_(conn) {
  std::optional<Time> d = ctx.Deadline();
  if (!d) return;
  if (Error err = conn_.SetDeadline(*d)) {
    err_ = Errorf("setting conn deadline: %w", err);
    return;
  }
  set_ = true;
}

ScopedDeadline::~ScopedDeadline() {
  // Without a context deadline set_ stays false, so a deadline the connection already had is left
  // alone.
  if (set_) (void)conn_.SetDeadline(Time());
}

}  // namespace halvern::controlbase::internal
