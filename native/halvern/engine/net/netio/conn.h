// File: net/netio/conn.h
//
// `Conn` is the one byte-stream interface and `PacketConn` the one datagram
// interface of the code base; OS sockets, TLS, the Noise transport, the
// userspace TCP/IP stack and in-memory pipes implement them, and protocols are
// written against them only.
//
// Contracts shared by every implementation:
//   - Read returns at least one byte, or an error: ErrEOF() once the peer has
//     finished sending, ErrTimeout() when the read deadline has passed,
//     ErrClosed() after Close. A read blocked in another task wakes when the
//     deadline passes, when the deadline is changed, or when Close is called.
//   - Write writes everything or returns an error (with the count written).
//   - Deadlines are absolute; the zero Time means none. A deadline in the past
//     makes blocked and future operations fail with ErrTimeout() until it is
//     moved.
//   - Close may be called from any task, more than once (later calls return
//     ErrClosed()). Implementations never close the OS descriptor while an
//     operation is using it, so a reused descriptor is never touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "net/netip/netip.h"
#include "runtime/context.h"

namespace halvern::netio {

// "EOF"
const Error& ErrEOF();
// "use of closed network connection"
const Error& ErrClosed();
// "i/o timeout"
const Error& ErrTimeout();

// An endpoint's address: an IP address and port for IP networks, a path or
// name otherwise.
struct Addr {
  std::string network;  // "tcp", "udp", "unix", "pipe", ...
  netip::AddrPort ip;   // valid for IP networks
  std::string name;     // unix path or other name

  std::string String() const { return ip.IsValid() ? ip.String() : name; }
};

class Conn {
 public:
  virtual ~Conn() = default;

  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual Result<size_t> Write(std::span<const uint8_t> buf) = 0;
  virtual Error Close() = 0;
  // Half-close: the peer reads EOF; reading here goes on.
  virtual Error CloseWrite() = 0;
  virtual Error SetReadDeadline(Time t) = 0;
  virtual Error SetWriteDeadline(Time t) = 0;
  Error SetDeadline(Time t) {
    HV_RETURN_IF_ERROR(SetReadDeadline(t));
    return SetWriteDeadline(t);
  }
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;

  // Convenience over Write for texts.
  Result<size_t> Write(std::string_view s) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection; ErrClosed() after Close.
  virtual Result<std::shared_ptr<Conn>> Accept() = 0;
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One datagram; truncated to buf's size.
  virtual Result<size_t> ReadFrom(std::span<uint8_t> buf, netip::AddrPort* from) = 0;
  virtual Result<size_t> WriteTo(std::span<const uint8_t> buf, const netip::AddrPort& to) = 0;
  virtual Error Close() = 0;
  virtual Error SetReadDeadline(Time t) = 0;
  virtual Error SetWriteDeadline(Time t) = 0;
  Error SetDeadline(Time t) {
    HV_RETURN_IF_ERROR(SetReadDeadline(t));
    return SetWriteDeadline(t);
  }
  virtual Addr LocalAddr() const = 0;
};

// Reads once, giving up with ctx.Err() when ctx ends first.
Result<size_t> ReadContext(const Context& ctx, Conn& c, std::span<uint8_t> buf);
// Reads exactly buf.size() bytes (ErrEOF() if the stream ends first; a
// partial read before EOF is "unexpected EOF").
Error ReadFull(Conn& c, std::span<uint8_t> buf);
// "unexpected EOF"
const Error& ErrUnexpectedEOF();

}  // namespace halvern::netio
