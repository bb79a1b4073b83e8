// File: wgengine/magicsock/nattest/nat_world.h
//
// Test support (tests and benchmarks only): two magicsock-nodes (our
// WireGuard device on a TUN over a magic socket, configured from a
// network-map file), each behind its own router that masquerades with
// nftables; the routers meet in an "internet" namespace that runs our relay
// server with its STUN server.
//
//   a 10.31.1.2 -- 10.31.1.1 ra 203.0.113.1 -- 203.0.113.254 inet (relay)
//   b 10.31.2.2 -- 10.31.2.1 rb 198.51.100.1 -- 198.51.100.254 inet
//   tunnel: a 100.99.0.1, b 100.99.0.2 (mesh addresses: never own endpoints)
//
// One world serves many pairs of nodes; each pair runs on ports of its own,
// so no router mapping outlives it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/nstest/nstest.h"
#include "wgengine/magicsock/nattest/status.h"

namespace halvern::magicsock::nattest {

enum class Side { kA, kB };

inline constexpr int kRegion = 900;
inline constexpr const char* kWanA = "203.0.113.1";
inline constexpr const char* kWanB = "198.51.100.1";
// Where router A moves when its provider gives it another public address.
inline constexpr const char* kOtherWanA = "203.0.113.2";
inline constexpr const char* kTunnelA = "100.99.0.1";
inline constexpr const char* kTunnelB = "100.99.0.2";

// One magicsock-node in its namespace.
struct Node {
  const nstest::Namespace* ns = nullptr;
  nstest::Process proc;
  std::string tunnel_ip, netmap, status, log;
  std::string node_key, disco_key;

  // A fresh status, asked for with SIGUSR1 (bounded wait); the last one
  // written when none came.
  std::string Status();
  std::string TrustedPath() { return nattest::TrustedPath(Status()); }
  // Ends the node and removes its files; the log is kept (and its path
  // printed) when `keep_log`.
  void Stop(bool keep_log);
};

class World {
 public:
  // Why a world cannot be built here; empty when it can.
  static std::string Unavailable();
  static Result<std::unique_ptr<World>> Create();
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  const nstest::Namespace& ns(Side s) const { return *(s == Side::kA ? a_ : b_); }
  const std::string& suffix() const { return sfx_; }

  // Starts n in the namespace of `side` with an empty network map; with
  // `relay`, the relay map of the internet's relay. `env` holds extra
  // NAME=value entries.
  Error StartNode(Node& n, Side side, const std::string& tunnel_ip, uint16_t port, bool relay,
                  const std::vector<std::string>& env = {}) const;
  // Both nodes behind the relay, each told only of the other's keys.
  Error StartRelayedPair(Node& a, Node& b, uint16_t port, const std::vector<std::string>& env = {}) const;
  // n's network map: the peer, at `endpoint` when given, with the relay
  // region as its home.
  static void Introduce(Node& n, const Node& peer, const std::string& endpoint = "");

  // Drops UDP between the routers while on; the relay stays reachable.
  Error Cut(bool on) const;
  // random-fully gives each new flow a port of its own, so the endpoint
  // STUN saw is not the one a peer's flow would meet.
  Error SetMasquerade(Side s, bool random_fully) const;
  // Renumbers a router's public side; its masqueraded flows start again
  // from the new address.
  Error SetWanAddress(Side s, const std::string& addr);
  void StopRelay();
  Error StartRelay();
  // TCP connection attempts that reached the relay's host from the router
  // of `side` so far (refused ones too).
  Result<int64_t> RelayDials(Side s) const;
  // Back to the start: no cut, plain masquerade, the first public addresses
  // and the relay up.
  Error Reset();

 private:
  World() = default;
  Error Build();
  Error Link(const nstest::Namespace& x, const std::string& x_addr, const nstest::Namespace& y,
             const std::string& y_addr, const std::string& tag) const;
  Error Router(Side s) const;
  const nstest::Namespace& router(Side s) const { return *(s == Side::kA ? ra_ : rb_); }
  // The router's public side, and the internet's end of that link.
  std::string Wan(Side s) const { return (s == Side::kA ? "wa" : "wb") + sfx_; }
  std::string WanPeer(Side s) const { return (s == Side::kA ? "wax" : "wbx") + sfx_; }

  std::string sfx_;
  std::optional<nstest::Namespace> a_, b_, ra_, rb_, inet_;
  std::string relay_dir_, region_;
  nstest::Process relay_;
  std::string wan_[2] = {kWanA, kWanB};
};

}  // namespace halvern::magicsock::nattest
