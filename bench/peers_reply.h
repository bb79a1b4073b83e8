// File: bench/peers_reply.h
//
// The engine's "peers" reply for a large corvnet, as the bridge client
// receives it: the one input of the benchmarks that weigh the app's work
// per refresh against decoding it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

inline std::string PeersReply(int count) {
  nlohmann::json peers = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    peers.push_back({{"id", "node" + n},
                     {"hostname", "host-" + n},
                     {"os", i % 3 ? "linux" : "windows"},
                     {"online", i % 4 != 0},
                     {"ipv4", "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250)},
                     {"ipv6", "fd7a:115c:a1e0::" + n},
                     {"fqdn", "host-" + n + ".corv.example"},
                     {"relay", i % 5 ? "" : "fra"},
                     {"rxBytes", 1048576 + i},
                     {"txBytes", 524288.0 + i},
                     {"exitNode", false},
                     {"exitNodeOption", i % 7 == 0},
                     {"lastSeen", "2026-12-01T08:30:00." + std::to_string(100000 + i) + "Z"},
                     {"isShared", i % 9 == 0},
                     {"shareId", i},
                     {"created", "2025-01-02T03:04:05Z"},
                     {"keyExpiry", "0001-01-01T00:00:00Z"},
                     {"forcedTags", {"tag:server", "tag:ci"}},
                     {"primaryRoutes", nlohmann::json::array()},
                     {"advertisedRoutes", {"10.0.0.0/24"}},
                     {"macs", {"aa:bb:cc:dd:ee:" + std::to_string(10 + i % 90)}}});
  }
  return peers.dump();
}
