// File: devnet/deskrelay/server.h
//
// The local mesh's stand-in for the outside desk relay: a UDP server that
// pairs a host (role 1) and a viewer (role 2) registering the same ticket
// and forwards data datagrams between them unchanged.
//
// Datagram: "VRLY", version 1, type, a 16-bit big-endian length covering the
// whole datagram, payload. Types: 1 register (role byte, ticket), 2 data,
// 3 keepalive, 4 pong, 5 paired, 6 close.
//
//   register  -> pong; once both roles of a ticket are known, "paired" to
//                both, and again whenever either end registers from a new
//                endpoint.
//   keepalive -> pong, for an endpoint the server knows.
//   data      -> the other end of a complete pair.
//   close     -> the endpoint is forgotten.
//
// Pairs not heard from for `idle` expire. At most `max_pairs` pairs and
// `max_per_source` endpoints per source address; a register beyond either
// gets no pong.
//
// `Handle` is the whole protocol on one datagram and returns what to send;
// `Serve` runs it on a socket. Thread safety: every method may be called
// from any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "net/netio/conn.h"
#include "net/netip/netip.h"
#include "qvtime/clock.h"
#include "runtime/task.h"
#include "types/logger/logger.h"

namespace halvern::deskrelay {

inline constexpr size_t kHeaderLen = 8;
inline constexpr size_t kMaxDatagram = 1500;
inline constexpr size_t kMaxTicket = 256;

enum class Type : uint8_t { kRegister = 1, kData = 2, kKeepalive = 3, kPong = 4, kPaired = 5, kClose = 6 };

// One datagram of the protocol.
std::vector<uint8_t> Frame(Type t, std::span<const uint8_t> payload = {});

struct ServerOptions {
  std::shared_ptr<qvtime::Clock> clock;  // none: the system clock
  Duration idle = 60 * kSecond;
  size_t max_pairs = 1024;
  size_t max_per_source = 64;
  logger::Logf logf;
};

struct Outgoing {
  netip::AddrPort to;
  std::vector<uint8_t> datagram;
};

class Server {
 public:
  explicit Server(ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // What one datagram from `from` makes the server send.
  std::vector<Outgoing> Handle(std::span<const uint8_t> datagram, const netip::AddrPort& from) HV_EXCLUDES(mu_);

  // Serves on `pc` in a task of its own until Close; an error when the task
  // cannot start.
  Error Serve(std::shared_ptr<netio::PacketConn> pc) HV_EXCLUDES(mu_);
  // Closes the socket and joins the task.
  void Close() HV_EXCLUDES(mu_);

  size_t Pairs() const HV_EXCLUDES(mu_);

  // Switches for tests: pongs go unsent; data is dropped, or forwarded with
  // its last byte flipped; every keepalive of a paired end repeats "paired"
  // to it.
  std::atomic<bool> drop_pongs{false};
  std::atomic<bool> drop_data{false};
  std::atomic<bool> corrupt_data{false};
  std::atomic<bool> repeat_paired{false};

 private:
  struct Pair {
    netip::AddrPort ends[2];  // host, viewer; invalid while unknown
    Time last_heard;
  };
  struct Endpoint {
    std::string ticket;
    int role = 0;  // 0 host, 1 viewer
  };

  void Register(int role, const std::string& ticket, const netip::AddrPort& from, Time now,
                std::vector<Outgoing>& out) HV_REQUIRES(mu_);
  void Forget(const netip::AddrPort& ep) HV_REQUIRES(mu_);
  void ExpireLocked(Time now) HV_REQUIRES(mu_);
  size_t FromSource(const netip::Addr& a) const HV_REQUIRES(mu_);
  void Loop(std::shared_ptr<netio::PacketConn> pc);

  const ServerOptions opts_;
  const std::shared_ptr<qvtime::Clock> clock_;
  mutable Mutex mu_;
  std::map<std::string, Pair> pairs_ HV_GUARDED_BY(mu_);
  std::map<netip::AddrPort, Endpoint> endpoints_ HV_GUARDED_BY(mu_);
  std::shared_ptr<netio::PacketConn> pc_ HV_GUARDED_BY(mu_);
  std::optional<Task> loop_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::deskrelay
