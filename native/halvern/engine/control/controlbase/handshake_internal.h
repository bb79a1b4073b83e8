// File: control/controlbase/handshake_internal.h
//
// Pieces both handshake halves use: key bytes and the context's deadline on
// the connection for the length of the exchange.
#pragma once

#include "base/error.h"
#include "net/netio/conn.h"
#include "platform/wireguard/messages.h"
#include "runtime/context.h"
#include "types/key/machine.h"

namespace halvern::controlbase::internal {

wireguard::Key PrivateKeyBytes(const key::MachinePrivate& k);
wireguard::Key PublicKeyBytes(const key::MachinePublic& k);

// Puts ctx's deadline on conn ("setting conn deadline: %w") and clears it
// again when destroyed; does nothing for a context without a deadline.
class ScopedDeadline {
 public:
  ScopedDeadline(const Context& ctx, netio::Conn& conn);
  ~ScopedDeadline();
  ScopedDeadline(const ScopedDeadline&) = delete;
  ScopedDeadline& operator=(const ScopedDeadline&) = delete;
  const Error& error() const { return err_; }

 private:
  netio::Conn& conn_;
  bool set_ = false;
  Error err_;
};

}  // namespace halvern::controlbase::internal
