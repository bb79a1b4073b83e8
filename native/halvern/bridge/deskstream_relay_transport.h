// File: halvern/bridge/deskstream_relay_transport.h
//
// The client side of the outside desk relay: its datagram format, the check
// of a relay address before anything is sent to it, the relay connection
// both ends use as a packet connection (`deskRelayPacketConn`) and the
// host's relay video transport.
//
// Datagram: "VRLY", version 1, type, a 16-bit big-endian length covering
// the whole datagram, then at most 1,492 payload bytes. Clients drop, without
// a word, datagrams that are short, of another magic or version, whose
// length field differs from what arrived, or of a type a client never gets.
//
// A connection is an OS UDP socket (never the mesh) that takes datagrams
// from the relay's address only. It is created registered: the dial sends
// the register and waits for its pong. Its reader task queues data payloads
// (opened with the session's seal; what does not open is dropped) and notes
// pongs and pairings; its keepalive task sends a keepalive every 5 s. Data
// written is sealed first, so a payload carries at most 1,468 RTP bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "halvern/bridge/deskstream_seal.h"
#include "halvern/bridge/deskstream_video.h"
#include "net/netio/conn.h"
#include "net/netio/system_resolver.h"
#include "net/netip/netip.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace halvern::bridge {

inline constexpr size_t kDeskRelayHeader = 8;
inline constexpr size_t kDeskRelayMaxPayload = 1492;
inline constexpr uint8_t kDeskRelayRoleHost = 1;
inline constexpr uint8_t kDeskRelayRoleViewer = 2;

enum class deskRelayType : uint8_t { reg = 1, data = 2, keepalive = 3, pong = 4, paired = 5, close = 6 };

struct deskRelayDatagram {
  deskRelayType type;
  std::span<const uint8_t> payload;
};
// A datagram a client acts on (data, pong or paired), or none.
std::optional<deskRelayDatagram> parseDeskRelayDatagram(std::span<const uint8_t> d);
// "relay: frame too large" above 1,492 payload bytes.
Result<std::vector<uint8_t>> buildDeskRelayDatagram(deskRelayType t, std::span<const uint8_t> payload);

// Whether an address may be a relay's: global unicast only (not loopback,
// private, CGNAT, link-local, ULA, multicast or unspecified).
bool deskRelayAddrGlobal(const netip::Addr& a);
// The relay address a peer named, resolved once within 2 s, every answer
// global unicast, or listed in `allow` (host:port pairs, comma or space
// separated: the knob QV_DESK_RELAY_ALLOW). The address to dial, or why not.
Result<netip::AddrPort> checkDeskRelayAddr(const Context& ctx, std::string_view addr, std::string_view allow,
                                           const std::shared_ptr<netio::SystemResolver>& resolver);
// The allow list of this process (QV_DESK_RELAY_ALLOW).
std::string deskRelayAllowKnob();

// The time since a pong at last_ns (Unix nanoseconds), 2^62 ns (never)
// when there was none (0).
Duration deskRelayPongAge(int64_t last_ns, Time now);

class deskRelayPacketConn final : public netio::PacketConn {
 public:
  // Opens an OS UDP socket towards the checked relay address (2 MiB
  // buffers), registers and waits for the pong. Pong times and the waits
  // of registering and pairing run on `clock`.
  static Result<std::shared_ptr<deskRelayPacketConn>> dial(const netip::AddrPort& relay, uint8_t role,
                                                           std::string ticket, std::shared_ptr<deskRelaySeal> seal,
                                                           std::shared_ptr<qvtime::Clock> clock);
  // The same over a socket of the caller's (which it then owns).
  static Result<std::shared_ptr<deskRelayPacketConn>> dialOver(std::shared_ptr<netio::PacketConn> sock,
                                                               const netip::AddrPort& relay, uint8_t role,
                                                               std::string ticket,
                                                               std::shared_ptr<deskRelaySeal> seal,
                                                               std::shared_ptr<qvtime::Clock> clock);
  ~deskRelayPacketConn() override;

  // Registers again on this socket and waits up to 1.5 s for a pong sent
  // after it; the error's text is timeout_text when none comes.
  Error sendRegister(uint8_t role, const std::string& ticket, std::string_view timeout_text);
  // Waits for (and consumes) a pairing notice; also ends when stop closes
  // (with "relay: pairing abandoned").
  Error WaitPaired(Duration timeout, DoneChan stop = {});
  // Consumes a waiting pairing notice; whether there was one.
  bool takePaired();
  // The time since the last pong; 2^62 ns before the first.
  Duration pongAge(Time now) const;
  // One datagram; its payload at most 1,492 bytes.
  Error writeFrame(deskRelayType t, std::span<const uint8_t> payload) HV_EXCLUDES(writeMu_);

  // PacketConn: ReadFrom gives opened data payloads and no sender;
  // WriteTo seals and sends one, ignoring the address; deadlines are
  // wall-clock times, the write deadline is each write's own.
  Result<size_t> ReadFrom(std::span<uint8_t> buf, netip::AddrPort* from) override HV_EXCLUDES(deadlineMu_);
  Result<size_t> WriteTo(std::span<const uint8_t> buf, const netip::AddrPort& to) override;
  Error Close() override;
  Error SetReadDeadline(Time t) override HV_EXCLUDES(deadlineMu_);
  Error SetWriteDeadline(Time) override { return Error(); }
  netio::Addr LocalAddr() const override { return sock_->LocalAddr(); }

  const netip::AddrPort relayAddr;
  const uint8_t role;
  const std::string ticket;
  std::atomic<uint64_t> bytesSent{0};
  std::atomic<uint64_t> bytesRecv{0};
  const std::shared_ptr<deskRelaySeal>& seal() const { return seal_; }

 private:
  struct relayRead {
    std::vector<uint8_t> b;
    Error err;
  };
  deskRelayPacketConn(std::shared_ptr<netio::PacketConn> sock, const netip::AddrPort& relay, uint8_t role,
                      std::string ticket, std::shared_ptr<deskRelaySeal> seal, std::shared_ptr<qvtime::Clock> clock);
  Error start() HV_EXCLUDES(tasksMu_);
  void readLoop();
  void keepaliveLoop();
  bool isClosed() const { return TrySelect(Recv(closed_)) == 0; }

  const std::shared_ptr<netio::PacketConn> sock_;
  const std::shared_ptr<deskRelaySeal> seal_;
  const std::shared_ptr<qvtime::Clock> clock_;
  Chan<relayRead> readCh_{64};
  Chan<Unit> pongCh_{8};
  Chan<Unit> paired_{1};
  DoneChan closed_{0};
  std::once_flag closeOnce_;
  std::atomic<int64_t> lastPong_{0};
  std::atomic<uint64_t> pongs_{0};
  Mutex deadlineMu_;
  Time readDeadline_ HV_GUARDED_BY(deadlineMu_);
  Mutex writeMu_;
  Mutex tasksMu_;
  std::optional<Task> reader_ HV_GUARDED_BY(tasksMu_);
  std::optional<Task> keepalive_ HV_GUARDED_BY(tasksMu_);
};

// The host's video through a relay connection (kind "udprelay"); closing it
// closes the connection.
std::shared_ptr<deskVideoTransport> newDeskRelayTransport(const deskVideoEnv& env,
                                                          std::shared_ptr<deskRelayPacketConn> pc);
// The relay connection of a relay transport, none for another kind.
std::shared_ptr<deskRelayPacketConn> deskRelayConnOf(const std::shared_ptr<deskVideoTransport>& t);

}  // namespace halvern::bridge
