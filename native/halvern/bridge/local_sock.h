// File: halvern/bridge/local_sock.h
//
// Loopback TCP sockets for the bridge's local services (port forwards, the
// local proxy): connections that can be reset (linger 0) or shut down from
// another task, and the kernel's answer to "which user opened the other end
// of this loopback connection".
#pragma once

#include <sys/types.h>

#include <memory>
#include <string_view>

#include "base/result.h"
#include "net/netio/conn.h"
#include "net/netio/fd.h"
#include "net/netip/netip.h"

namespace halvern::bridge {

class LocalConn final : public netio::Conn {
 public:
  LocalConn(std::shared_ptr<netio::Fd> fd);
  ~LocalConn() override;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> buf) override;
  Error Close() override;
  Error CloseWrite() override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;
  netio::Addr LocalAddr() const override { return local_; }
  netio::Addr RemoteAddr() const override { return remote_; }

  // Ends both directions; blocked reads and writes return.
  void Shutdown();
  // Closing afterwards sends a reset.
  void SetLingerZero();

 private:
  const std::shared_ptr<netio::Fd> fd_;
  netio::Addr local_, remote_;
};

class LocalListener {
 public:
  static Result<std::shared_ptr<LocalListener>> Listen(const netip::AddrPort& at);
  ~LocalListener();
  // ErrClosed() after Close.
  Result<std::shared_ptr<LocalConn>> Accept();
  Error Close();
  netip::AddrPort Addr() const { return addr_; }

 private:
  LocalListener(std::shared_ptr<netio::Fd> fd, netip::AddrPort addr) : fd_(std::move(fd)), addr_(addr) {}
  const std::shared_ptr<netio::Fd> fd_;
  const netip::AddrPort addr_;
};

// The user id of the TCP socket at `remote` connected to `local` (both on
// this host), from NETLINK_SOCK_DIAG.
Result<uid_t> LoopbackPeerUID(const netip::AddrPort& local, const netip::AddrPort& remote);

// Whether a connection accepted on a local service comes from this
// process's user; anything else (another user, an unknown socket) is
// refused with the reason.
Error CheckSameUser(const LocalConn& c);

// Ends a connection's blocked operations: shutdown for local sockets, close
// for the rest.
void ShutdownConn(netio::Conn& c);

}  // namespace halvern::bridge
