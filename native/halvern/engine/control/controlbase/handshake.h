// File: control/controlbase/handshake.h
//
// The two halves of the Noise IK handshake of the control channel (pattern
// IK: the client knows the server's static key and proves its own in the
// first message; both messages carry an empty payload).
//
// Client: `ClientDeferred` builds the initiation without any connection
// (the upgrade dialer carries it in an HTTP header); the continuation it
// returns reads the server's answer on the upgraded stream, exactly its bytes
// and no more, and gives the transport connection.
//
//   HV_ASSIGN_OR_RETURN(ClientInitiation init, ClientDeferred(machine, control,
//   148));
//   ... send init.message, get the upgraded stream ...
//   HV_ASSIGN_OR_RETURN(std::shared_ptr<Conn> c, init.continuation(ctx,
//   stream));
//
// Server: `Server` answers an initiation whose bytes the caller has already
// read, and gives the transport connection with the client's proven key as
// its `Peer`. A refused initiation gets a type-3 message and the connection
// is closed.
//
// When the context has a deadline it becomes the connection's deadline for
// the exchange and is cleared afterwards; without one the deadlines are not
// touched.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/result.h"
#include "control/controlbase/conn.h"
#include "control/controlbase/messages.h"
#include "control/controlbase/symmetric_state.h"
#include "net/netio/conn.h"
#include "platform/wireguard/messages.h"
#include "runtime/context.h"
#include "types/key/machine.h"

namespace halvern::controlbase {

// Gives a fresh clamped X25519 private key; tests put fixed ones in.
using EphemeralSource = std::function<wireguard::Key()>;

using InitiationMessage = std::array<uint8_t, kInitiationSize>;

struct ClientInitiation;

// Completes the client's handshake; usable once.
class ClientContinuation {
 public:
  ClientContinuation(ClientContinuation&&) = default;
  ~ClientContinuation();

  // Reads the server's answer from `conn` and gives the transport connection
  // (which then owns conn). Errors (conn is left to the caller to close):
  //   "setting conn deadline: %w", "reading response header: %w",
  //   "server error: %q" (the server's refusal text), "unexpected response
  //   message type %d", "wrong length %d received for handshake response"
  //   (before reading further), a short read's error unchanged,
  //   "computing ee: %w", "computing se: %w", "decrypting payload: %w"
  //   (also for a server with another static key), "finalizing handshake: %w".
  // A second call stops the program.
  Result<std::shared_ptr<Conn>> operator()(const Context& ctx, std::shared_ptr<netio::Conn> conn);
  // The same exchange, handing over the record codec instead of a Conn.
  Result<Handshake> Complete(const Context& ctx, netio::Conn& conn);

 private:
  friend Result<ClientInitiation> ClientDeferred(const key::MachinePrivate&, const key::MachinePublic&, uint16_t,
                                                 const EphemeralSource&);
  ClientContinuation() = default;

  std::unique_ptr<symmetricState> state_;
  wireguard::Key machine_priv_{};
  wireguard::Key ephemeral_priv_{};
  key::MachinePublic control_key_;
  uint16_t version_ = 0;
};

struct ClientInitiation {
  InitiationMessage message;
  ClientContinuation continuation;
};

// The initiation (version, type 1, length 96, ephemeral key, sealed machine
// key, payload tag) and its continuation. Fails only in a Diffie-Hellman
// step: "computing es: %w", "computing ss: %w". `ephemeral` defaults to a
// new random key.
Result<ClientInitiation> ClientDeferred(const key::MachinePrivate& machine_key, const key::MachinePublic& control_key,
                                        uint16_t version, const EphemeralSource& ephemeral = nullptr);

// Answers `initiation` (the 101 bytes already read from conn) as the server
// with `server_key`. On success the connection sends with the second split
// key and receives with the first. A version below `min_version` is refused
// with "unsupported protocol version"; a wrong type or length, or an
// initiation that does not authenticate, with "invalid handshake"; the
// refusal is written as a type-3 message, conn is closed and the error
// returned names the cause. A failed write of the answer closes conn too.
Result<std::shared_ptr<Conn>> Server(const Context& ctx, std::shared_ptr<netio::Conn> conn,
                                     const key::MachinePrivate& server_key, std::span<const uint8_t> initiation,
                                     uint16_t min_version = kMinProtocolVersion);

}  // namespace halvern::controlbase
