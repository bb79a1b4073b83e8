// File: net/dnsfallback/dnsfallback.h
//
// Bootstrap DNS: when the system cannot resolve the coordination or log
// server, the engine asks its relay servers over HTTPS
// ("/bootstrap-dns?q=<host>"). The servers to ask are the built-in relay map
// merged with the last one the coordination server sent (held in memory
// only, replaced atomically, never modified once stored).
//
// Every function may be called from any task; concurrent lookups share
// nothing but the learned map.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvcfg/zuzu.h"
#include "net/dnscache/resolver.h"
#include "net/netmon/monitor.h"
#include "types/logger/logger.h"

namespace halvern::dnsfallback {

// A lookup for a `dnscache::Resolver`'s LookupIPFallback. An IP literal is
// returned as it is. Otherwise up to six relay nodes (IPv4 ones first, each
// family in random order) are asked one after another, each for at most 3
// seconds; the first answer listing the host wins, its addresses shuffled.
// Fails with "no DNS fallback options for %q" without any node, with
// "no DNS fallback candidates remain for %q" when none answered, and with
// the context's error once it has ended. With a monitor, sockets are bound
// to the default-route interface.
dnscache::LookupFunc MakeLookupFunc(logger::Logf logf, std::shared_ptr<netmon::Monitor> net_mon);

// Learns the relay map of a new network map; none forgets it. A map equal
// to the learned one changes nothing.
void UpdateCache(std::optional<corvcfg::ZUZUMap> m, const logger::Logf& logf);

// The built-in map, with the learned map's regions added and, for regions
// both have, the learned nodes whose host names the built-in region lacks.
corvcfg::ZUZUMap GetZUZUMap();

// Test hooks: the port relay nodes are asked on (443), and the built-in
// map's JSON (empty: the built one).
void SetPortForTest(uint16_t port);
void SetStaticMapForTest(std::string json);

}  // namespace halvern::dnsfallback
