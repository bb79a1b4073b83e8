// File: platform/tcpip/conn.h
//
// Stack endpoints as the runtime's connection interfaces, so a stack
// connection is used like any other: `TcpConn` (netio::Conn over a TCP
// endpoint, with deadlines and half-close), `TcpConnListener`
// (netio::Listener), and `UdpConn`, which is both a netio::PacketConn and,
// once connected, a netio::Conn. Errors follow the netio contract:
// netio::ErrEOF(), netio::ErrTimeout() and netio::ErrClosed() are returned as
// those sentinels; others are the stack's (tcpip/errors.h).
//
// The functions at the end dial and listen with netip addresses.
#pragma once

#include <memory>

#include "net/netio/conn.h"
#include "platform/tcpip/stack.h"
#include "platform/tcpip/tcp_endpoint.h"
#include "platform/tcpip/tcp_listener.h"
#include "platform/tcpip/udp_endpoint.h"

namespace halvern::tcpip {

class TcpConn final : public netio::Conn {
 public:
  explicit TcpConn(std::shared_ptr<TcpEndpoint> ep) : ep_(std::move(ep)) {}
  ~TcpConn() override;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> buf) override;
  using netio::Conn::Write;
  Error Close() override;
  Error CloseWrite() override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;
  netio::Addr LocalAddr() const override;
  netio::Addr RemoteAddr() const override;

  TcpEndpoint& endpoint() { return *ep_; }

 private:
  const std::shared_ptr<TcpEndpoint> ep_;
};

class TcpConnListener final : public netio::Listener {
 public:
  explicit TcpConnListener(std::shared_ptr<TcpListener> l) : l_(std::move(l)) {}
  ~TcpConnListener() override { l_->Close(); }
  Result<std::shared_ptr<netio::Conn>> Accept() override;
  Error Close() override;
  netio::Addr LocalAddr() const override;

 private:
  const std::shared_ptr<TcpListener> l_;
};

class UdpConn final : public netio::PacketConn, public netio::Conn {
 public:
  explicit UdpConn(std::shared_ptr<UdpEndpoint> ep) : ep_(std::move(ep)) {}
  ~UdpConn() override;

  // PacketConn.
  Result<size_t> ReadFrom(std::span<uint8_t> buf, netip::AddrPort* from) override;
  Result<size_t> WriteTo(std::span<const uint8_t> buf, const netip::AddrPort& to) override;
  // Conn, for a connected endpoint: one datagram per call.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> buf) override;
  Error CloseWrite() override;  // datagrams have no half-close: an error
  // Both.
  Error Close() override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;
  netio::Addr LocalAddr() const override;
  netio::Addr RemoteAddr() const override;

  UdpEndpoint& endpoint() { return *ep_; }

 private:
  const std::shared_ptr<UdpEndpoint> ep_;
};

// Maps the stack's EOF, timeout and closed errors to netio's sentinels.
Error ToNetioError(const Error& e);

// Dials remote from local (an invalid or unspecified address, or port 0, lets
// the stack choose), honouring ctx.
Result<std::shared_ptr<TcpConn>> DialTCP(Stack& stack, const Context& ctx, const netip::AddrPort& local,
                                         const netip::AddrPort& remote);
// Listens on local; the unspecified address takes every address of its family.
Result<std::shared_ptr<TcpConnListener>> ListenTCP(Stack& stack, const netip::AddrPort& local, int backlog = 1024);
// A UDP endpoint bound to local (port 0: ephemeral).
Result<std::shared_ptr<UdpConn>> ListenUDP(Stack& stack, const netip::AddrPort& local);
// A UDP endpoint from local connected to remote.
Result<std::shared_ptr<UdpConn>> DialUDP(Stack& stack, const netip::AddrPort& local, const netip::AddrPort& remote);

}  // namespace halvern::tcpip
