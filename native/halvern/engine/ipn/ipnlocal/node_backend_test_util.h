// Node records, network maps and a line-collecting log for the node
// backend's tests and benchmark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "corvcfg/node.h"
#include "net/netip/netip.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"

namespace halvern::ipnlocal::testing {

// Distinct for every (id, version).
inline key::NodePublic TestNodeKey(int64_t id, int version = 0) {
  std::vector<uint8_t> raw(32, 0);
  raw[0] = 0x4e;
  raw[1] = uint8_t(version + 1);
  for (int i = 0; i < 8; i++) raw[2 + i] = uint8_t(uint64_t(id) >> (8 * i));
  return key::NodePublicFromRaw32(raw);
}

// Never all zero.
inline key::DiscoPublic TestDiscoKey(int64_t seed) {
  std::vector<uint8_t> raw(32, 0xd1);
  for (int i = 0; i < 8; i++) raw[i] = uint8_t(uint64_t(seed) >> (8 * i));
  return key::DiscoPublicFromRaw32(raw);
}

inline std::vector<netip::Prefix> TestPrefixes(const std::vector<std::string>& texts) {
  std::vector<netip::Prefix> out;
  for (const auto& t : texts) out.push_back(netip::MustParsePrefix(t));
  return out;
}

// A reachable, online node: its addresses, and the routes it serves.
inline corvcfg::Node TestNode(int64_t id, std::string name, const std::vector<std::string>& addrs,
                              const std::vector<std::string>& routes = {}) {
  corvcfg::Node n;
  n.ID = id;
  n.StableID = "stable-" + std::to_string(id);
  n.Name = std::move(name);
  n.Key = TestNodeKey(id);
  n.DiscoKey = TestDiscoKey(id);
  n.Addresses = TestPrefixes(addrs);
  auto allowed = TestPrefixes(addrs);
  for (const auto& r : TestPrefixes(routes)) allowed.push_back(r);
  n.AllowedIPs = allowed;
  n.Online = true;
  return n;
}

// Peers are sorted by ID, as the map session hands them over.
inline std::shared_ptr<netmap::NetworkMap> TestNetMap(corvcfg::Node self, std::vector<corvcfg::Node> peers) {
  auto nm = std::make_shared<netmap::NetworkMap>();
  nm->NodeKey = self.Key;
  nm->SelfNode = corvcfg::NodeView(std::move(self));
  std::sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  std::vector<corvcfg::NodeView> views;
  for (auto& p : peers) views.emplace_back(std::move(p));
  nm->Peers = std::move(views);
  return nm;
}

// Collects formatted log lines.
class LogLines {
 public:
  logger::Logf Logf() {
    return logger::FromLines([this](std::string_view line) {
      MutexLock lock(mu_);
      lines_.emplace_back(line);
    });
  }
  std::vector<std::string> Lines() {
    MutexLock lock(mu_);
    return lines_;
  }
  // Lines that contain part.
  size_t Count(std::string_view part) {
    MutexLock lock(mu_);
    return size_t(std::count_if(lines_.begin(), lines_.end(),
                                [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::ipnlocal::testing

// Readable failure messages.
namespace halvern::netip {
inline void PrintTo(const Prefix& p, std::ostream* os) { *os << p.String(); }
inline void PrintTo(const Addr& a, std::ostream* os) { *os << a.String(); }
}  // namespace halvern::netip
namespace halvern::key {
inline void PrintTo(const NodePublic& k, std::ostream* os) { *os << k.ShortString(); }
}  // namespace halvern::key
