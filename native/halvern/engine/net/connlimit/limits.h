// File: net/connlimit/limits.h
//
// The connection caps of every listener that peers or strangers reach, in one
// place, so that they can be compared and tuned together. Each is the default
// of its listener's setting. A desktop node serves these comfortably: a task
// and a few buffers per connection.
//
// A `Limiter` lowers max_total (and max_per_source with it) to the
// connections the process's open-file limit leaves room for
// (netio::ConnectionBudget: three descriptors a connection, 256 kept back),
// so that a cap refuses before the process runs out: 256 at a limit of 1,024
// and 21,760 at 65,536. The accept loops refuse past the same budget counted
// over every socket the process holds.
#pragma once

#include <cstddef>

namespace halvern::connlimit {

struct Limits {
  size_t max_total = 1024;
  size_t max_per_source = 64;
};

// Sources are peer nodes for listeners inside the corvnet and addresses for
// the rest.
inline constexpr Limits kPeerAPI{.max_total = 1024, .max_per_source = 64};
inline constexpr Limits kServe{.max_total = 1024, .max_per_source = 64};
inline constexpr Limits kWebClient{.max_total = 256, .max_per_source = 32};
inline constexpr Limits kNetstackForward{.max_total = 4096, .max_per_source = 512};
inline constexpr Limits kIngress{.max_total = 1024, .max_per_source = 64};
// One-line messages: each connection carries one line and its answer.
inline constexpr Limits kMeshMsg{.max_total = 64, .max_per_source = 16};
// ---- Per node on the corvnet ----
// A node reaches us from an IPv4 and an IPv6 mesh address: these count its
// connections by its identity (the WhoIs answer), so that one node cannot
// hold every slot, while a node still gets what the services allow it.
struct NodeLimits {
  Limits connections;  // admitted, authenticated or not
  Limits handshakes;   // still in their handshake (30 s at most)
};
// Remote shells: 16 terminals of one node attached, plus its control
// connections (attach, terminate, working folder).
inline constexpr NodeLimits kMeshExecNode{.connections = {.max_total = 96, .max_per_source = 24},
                                          .handshakes = {.max_total = 32, .max_per_source = 4}};
// Remote files: ten pooled SFTP sessions of one node share one connection;
// desk file send, drag-out and clipboard images dial their own.
inline constexpr NodeLimits kMeshFSNode{.connections = {.max_total = 64, .max_per_source = 16},
                                        .handshakes = {.max_total = 32, .max_per_source = 4}};
// Desk control and TCP video connections between accept and session open;
// each may wait 10 s for its hello, and the session cap applies after.
inline constexpr Limits kDeskPendingNode{.max_total = 32, .max_per_source = 4};

// Servers for many machines; many clients may share one address behind a NAT.
inline constexpr Limits kControl{.max_total = 10000, .max_per_source = 256};
inline constexpr Limits kRelay{.max_total = 10000, .max_per_source = 256};

}  // namespace halvern::connlimit
