// File: wgengine/magicsock/rebinding_conn.h
//
// One family's UDP socket of the magic socket. Bind replaces the OS socket
// while other tasks read and write: the old one is closed first (waking a
// reader blocked on it without touching a reused descriptor), and a reader
// or writer that failed on it carries on with the new one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "net/netio/fd.h"
#include "net/netio/socket.h"
#include "platform/wireguard/bind.h"
#include "types/nettype/nettype.h"
#include "types/logger/logger.h"
#include "wgengine/magicsock/ep_addr.h"

namespace halvern::magicsock {

// The ports a bind tries, in order: the preferred one (0: none), the current
// one when it is kept, then any; equal neighbours once.
std::vector<uint16_t> CandidatePorts(uint16_t preferred, uint16_t current, bool keep_current);

// "nil pconn": closing a socket that never held one.
const Error& ErrNilPConn();
// "unsupported connection type": no descriptor to set options on.
const Error& ErrUnsupportedConnType();

class RebindingUDPConn {
 public:
  // family: AF_INET or AF_INET6.
  explicit RebindingUDPConn(int family) : family_(family) {}
  ~RebindingUDPConn();
  RebindingUDPConn(const RebindingUDPConn&) = delete;
  RebindingUDPConn& operator=(const RebindingUDPConn&) = delete;

  struct BindOptions {
    std::vector<uint16_t> ports;  // CandidatePorts
    netio::Control control;       // runs on each new socket before it binds
    logger::Logf logf;
    bool dont_fragment = false;   // set on the new socket
    // Makes the sockets instead of the OS (tests); null: OS UDP sockets.
    std::shared_ptr<nettype::PacketListener> listener;
    bool log_binds = false;  // log each successful listen
  };
  // Closes the current socket, then listens on the first port that binds.
  // When none does, a placeholder takes its place (reads block until Close,
  // writes vanish) and the error names the ports tried.
  Error Bind(const BindOptions& opts) HV_EXCLUDES(mu_);
  // A placeholder without trying any port.
  void BindPlaceholder() HV_EXCLUDES(mu_);

  // Reads at least one datagram into the slots (see wireguard::ReadUdpBatch);
  // from[i] is slot i's source. An error once closed.
  Result<size_t> ReadBatch(std::span<wireguard::RecvPacket> pkts, std::span<netip::AddrPort> from);
  // Sends each buffer to `to`. The first 8 bytes of every buffer (`offset`
  // must be 8) take a Geneve header when `to` has a VNI and are left off
  // otherwise.
  Error WriteWireGuardBatchTo(std::span<const std::span<const uint8_t>> bufs, const EpAddr& to, size_t offset);
  Error WriteTo(std::span<const uint8_t> b, const netip::AddrPort& to);

  // The local port; 0 when closed or a placeholder.
  uint16_t Port() const HV_EXCLUDES(mu_);
  // Closes the socket; reads and writes fail until the next Bind.
  Error Close() HV_EXCLUDES(mu_);
  // Do-not-fragment on the current socket; ErrUnsupportedConnType() on a
  // placeholder or with no socket.
  Error SetDontFragment(bool on) HV_EXCLUDES(mu_);
  Result<bool> DontFragment() const HV_EXCLUDES(mu_);

 private:
  struct Socket {
    std::shared_ptr<netio::Fd> fd;
    std::shared_ptr<netio::PacketConn> pc;  // from a listener, instead of fd
    bool placeholder = false;
    uint16_t port = 0;
    std::atomic<bool> gso{false};
  };
  std::shared_ptr<Socket> Current() const HV_EXCLUDES(cell_mu_);
  // After an operation on `s` failed: the socket to try again on, or null
  // when `s` is still current. Waits for a bind in progress.
  std::shared_ptr<Socket> Replacement(const std::shared_ptr<Socket>& s) const HV_EXCLUDES(mu_);
  void InstallLocked(std::shared_ptr<Socket> s) HV_REQUIRES(mu_);
  void CloseLocked() HV_REQUIRES(mu_);
  Result<std::shared_ptr<Socket>> Listen(uint16_t port, const BindOptions& opts) const;
  Result<std::shared_ptr<Socket>> ListenWith(nettype::PacketListener& l, uint16_t port) const;

  const int family_;
  // Held for a whole bind.
  mutable Mutex mu_;
  std::shared_ptr<Socket> pconn_ HV_GUARDED_BY(mu_);
  bool closed_ HV_GUARDED_BY(mu_) = false;
  // The data path's view of pconn_, held only to copy the pointer.
  mutable Mutex cell_mu_;
  std::shared_ptr<Socket> cell_ HV_GUARDED_BY(cell_mu_);
};

}  // namespace halvern::magicsock
