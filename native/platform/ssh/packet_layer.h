// File: platform/ssh/packet_layer.h
//
// `PacketLayer`: what the connection protocol runs on once a connection is
// through key exchange and authentication. It carries whole message payloads
// (the first byte is the message number) and keeps the transport's own
// messages (IGNORE, DEBUG, UNIMPLEMENTED, re-keying) to itself.
#pragma once

#include <string_view>

#include "base/result.h"
#include "net/netio/conn.h"
#include "platform/ssh/wire.h"

namespace halvern::ssh {

class PacketLayer {
 public:
  virtual ~PacketLayer() = default;

  // The next payload for the connection protocol. Called from one task at a
  // time. A peer's DISCONNECT, a broken packet or a closed connection is an
  // error, and every later call returns it too.
  virtual Result<Bytes> ReadPacket() = 0;
  // Sends one payload. Safe from any task; waits while a key exchange runs.
  virtual Error WritePacket(ByteView payload) = 0;
  // Sends DISCONNECT with reason and message, then closes.
  virtual Error Disconnect(DisconnectReason reason, std::string_view message) = 0;
  // Closes the connection; blocked reads and writes return an error.
  virtual Error Close() = 0;

  virtual netio::Addr RemoteAddr() const = 0;
  // The first exchange hash.
  virtual ByteView SessionID() const = 0;
};

}  // namespace halvern::ssh
