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
// Desk control connections between accept and session open; each may wait
// 10 s for its hello, and the session cap applies after.
inline constexpr Limits kDeskPending{.max_total = 32, .max_per_source = 32};
// One-line messages: each connection carries one line and its answer.
inline constexpr Limits kMeshMsg{.max_total = 64, .max_per_source = 16};
// Servers for many machines; many clients may share one address behind a NAT.
inline constexpr Limits kControl{.max_total = 10000, .max_per_source = 256};
inline constexpr Limits kRelay{.max_total = 10000, .max_per_source = 256};

}  // namespace halvern::connlimit
