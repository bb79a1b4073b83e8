// File: wgengine/magicsock/knobs.h
//
// The magic socket's environment knobs. They register once per process, on
// the first call of Knobs() (sockets come and go with the engine), and read
// the environment on each use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "net/netip/netip.h"
#include "types/logger/logger.h"
#include "types/opt/opt.h"

namespace halvern::magicsock {

struct PackageKnobs {
  std::function<bool()> debug_disco;              // extra disco log lines
  std::function<bool()> debug_peer_map;           // log each endpoint made
  std::function<bool()> debug_omit_local_addrs;   // no interface addresses as own endpoints
  std::function<bool()> debug_zuzu;               // log each packet from a relay
  std::function<bool()> debug_restun_stop_on_idle;
  std::function<bool()> always_use_zuzu;          // bind no UDP port at all
  std::function<std::string()> use_zuzu_addr;     // one debug relay region at this host
  std::function<bool()> use_zuzu_http;            // that relay on port 3340
  std::function<bool()> enable_silent_disco;      // no heartbeats
  std::function<bool()> send_callme_unknown_peer;
  std::function<bool()> debug_bind_socket;        // log each step of a bind
  std::function<int64_t()> ring_buffer_max_bytes; // change-log budget; 0: 4 MiB
  std::function<opt::Bool()> enable_pmtud;        // forces path-MTU discovery
  std::function<bool()> debug_pmtud;
  std::function<bool()> never_direct_udp;         // relays and peer relays only
  std::function<std::string()> pretendpoint;      // see PretendEndpoints
  std::function<Duration()> pong_ipv4_delay;
};

const PackageKnobs& Knobs();

// The extra own endpoints of QV_DEBUG_PRETENDPOINT's comma-separated
// `value`: at most 3 items, each that does not parse skipped with a line to
// `logf`.
std::vector<netip::AddrPort> ParsePretendEndpoints(std::string_view value, const logger::Logf& logf);

// QV_DEBUG_PRETENDPOINT's endpoints, parsed on first use and logged to the
// standard log.
const std::vector<netip::AddrPort>& PretendEndpoints();

}  // namespace halvern::magicsock
