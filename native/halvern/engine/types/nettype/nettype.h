// File: types/nettype/nettype.h
//
// The packet-connection interfaces through which the engine reads and
// writes datagrams with address-and-port values. netio's PacketConn already
// speaks address-and-port, so the adapter hands connections through.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "net/netio/conn.h"
#include "runtime/context.h"

namespace halvern::nettype {

using PacketConn = netio::PacketConn;

// A listen configuration for datagram sockets.
class PacketListener {
 public:
  virtual ~PacketListener() = default;
  virtual Result<std::shared_ptr<netio::PacketConn>> ListenPacket(const Context& ctx, std::string_view network,
                                                                  std::string_view address) = 0;
};

class PacketListenerWithNetIP {
 public:
  virtual ~PacketListenerWithNetIP() = default;
  virtual Result<std::shared_ptr<PacketConn>> ListenPacket(const Context& ctx, std::string_view network,
                                                           std::string_view address) = 0;
};

// A connected datagram connection: Read and Write exchange datagrams with
// the connected peer, ReadFrom and WriteTo name the address. The operations
// both interfaces declare have one implementation.
class ConnPacketConn : public netio::Conn, public netio::PacketConn {
 public:
  Error Close() override = 0;
  Error SetReadDeadline(Time t) override = 0;
  Error SetWriteDeadline(Time t) override = 0;
  netio::Addr LocalAddr() const override = 0;
  using netio::Conn::SetDeadline;
};

class HalfCloser {
 public:
  virtual ~HalfCloser() = default;
  virtual Error CloseRead() = 0;
  virtual Error CloseWrite() = 0;
};

// Calls the wrapped listener with the same arguments.
std::shared_ptr<PacketListenerWithNetIP> MakePacketListenerWithNetIP(std::shared_ptr<PacketListener> l);

}  // namespace halvern::nettype
