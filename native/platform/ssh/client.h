// File: platform/ssh/client.h
//
// `Client`: the client side of a connection. `NewClient` runs the client
// handshake ("none" authentication) over any Conn and starts the
// connection's reader task; sessions and global requests go over it from
// any task. Closing the client ends the connection and every session on it,
// and joins the reader.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "net/netio/conn.h"
#include "platform/ssh/client_session.h"
#include "platform/ssh/connection.h"
#include "platform/ssh/handshake.h"
#include "platform/ssh/packet_layer.h"
#include "runtime/task.h"

namespace halvern::ssh {

class Client {
 public:
  // Serves a connection that is through its handshake. Fails only when no
  // task can start to read it.
  static Result<std::unique_ptr<Client>> Start(std::unique_ptr<PacketLayer> packets);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<std::unique_ptr<ClientSession>> NewSession();
  // A global request; the answer's bytes are what followed the success
  // message byte.
  Result<GlobalReply> SendRequest(std::string_view name, bool want_reply, ByteView payload = {});
  // Ends the connection and waits for its reader.
  void Close();
  // Waits until the connection ends and returns why.
  Error Wait();

 private:
  explicit Client(std::unique_ptr<PacketLayer> packets);

  Connection conn_;
  Task reader_;
};

// Runs the client handshake on conn and starts a client on it; the
// connection is closed on failure.
Result<std::unique_ptr<Client>> NewClient(std::shared_ptr<netio::Conn> conn, const ClientHandshakeConfig& config);

// Dials a TCP address, then NewClient; ctx bounds the dial.
Result<std::unique_ptr<Client>> Dial(const Context& ctx, const netip::AddrPort& addr,
                                     const ClientHandshakeConfig& config);

}  // namespace halvern::ssh
