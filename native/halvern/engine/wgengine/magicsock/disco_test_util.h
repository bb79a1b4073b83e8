// File: wgengine/magicsock/disco_test_util.h
//
// Test support for the disco tests: a log that keeps its lines, a scripted
// disco peer on a loopback UDP socket that seals, reads and answers disco
// messages as a real node would, and network-map nodes.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "corvcfg/node.h"
#include "disco/disco.h"
#include "net/netio/socket.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock::testing {

// Waits, bounded, for a condition that another task makes true.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class LogSink {
 public:
  logger::Logf Logf() {
    return logger::FromLines([this](std::string_view line) {
      MutexLock l(mu_);
      lines_.emplace_back(line);
    });
  }
  bool Has(std::string_view part) const {
    MutexLock l(mu_);
    for (const auto& s : lines_) {
      if (s.find(part) != std::string::npos) return true;
    }
    return false;
  }
  int Count(std::string_view part) const {
    MutexLock l(mu_);
    return int(std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string& s) { return s.find(part) != std::string::npos; }));
  }
  bool Eventually(std::string_view part) const {
    return testing::Eventually([&] { return Has(part); });
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_;
};

// A peer with a disco key, speaking from a loopback UDP socket.
struct DiscoPeer {
  key::NodePrivate node = key::NewNode();
  key::DiscoPrivate disco = key::NewDisco();
  std::shared_ptr<netio::PacketConn> sock =
      *netio::ListenUDP(netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0));

  netip::AddrPort Addr() const { return sock->LocalAddr().ip; }
  // The datagram carrying m to a socket of disco key `to`.
  std::vector<uint8_t> Seal(const key::DiscoPublic& to, const disco::Message& m) const {
    return disco::SealPacket(disco.Public(), disco.Shared(to), disco::Marshal(m));
  }
  void Send(const key::DiscoPublic& to, const disco::Message& m, const netip::AddrPort& dst) const {
    (void)sock->WriteTo(Seal(to, m), dst);
  }
  // The next disco message from `from` (bounded wait); nullopt when none
  // came or it did not open.
  std::optional<disco::Message> Recv(const key::DiscoPublic& from) const {
    std::vector<uint8_t> buf(65536);
    (void)sock->SetReadDeadline(Time::Now().Add(20 * kSecond));
    netip::AddrPort src;
    auto n = sock->ReadFrom(buf, &src);
    if (!n.ok()) return std::nullopt;
    buf.resize(*n);
    auto plain = disco::OpenPacket(disco.Shared(from), buf);
    if (!plain) return std::nullopt;
    auto m = disco::Parse(*plain);
    if (!m.ok()) return std::nullopt;
    return *m;
  }
};

inline corvcfg::NodeView PeerNode(int64_t id, const key::NodePublic& k, const key::DiscoPublic& dk,
                                  std::vector<netip::AddrPort> endpoints = {}) {
  corvcfg::Node n;
  n.ID = id;
  n.Key = k;
  n.DiscoKey = dk;
  n.Addresses = wire::List<netip::Prefix>{netip::MustParsePrefix("100.64.0." + std::to_string(id) + "/32")};
  if (!endpoints.empty()) n.Endpoints = wire::List<netip::AddrPort>(std::move(endpoints));
  return corvcfg::NodeView(std::move(n));
}

// The result of a user ping (bounded wait); nullopt when no callback came.
inline std::optional<ipnstate::PingResult> PingResultOf(Conn& c, const key::NodePublic& peer, int size = 0) {
  auto got = std::make_shared<std::pair<Mutex, std::optional<ipnstate::PingResult>>>();
  c.Ping(peer, size, [got](const ipnstate::PingResult& r) {
    MutexLock l(got->first);
    got->second = r;
  });
  Eventually([&] {
    MutexLock l(got->first);
    return got->second.has_value();
  });
  MutexLock l(got->first);
  return got->second;
}

}  // namespace halvern::magicsock::testing
