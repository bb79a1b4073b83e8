// File: net/dnscache/dialer.h
//
// `Dialer` wraps a dial function so that "host:port" addresses resolve
// through a `Resolver` and several addresses are raced (netx::RaceDial, 300
// ms stagger). When a dial fails and the resolver has a fallback lookup, the
// dial is retried once with the fallback's addresses, unless DNS proved
// trustworthy: an address that failed in this dial had connected through the
// same dial function before.
#pragma once

#include <memory>

#include "net/dnscache/resolver.h"
#include "net/netx/netx.h"

namespace halvern::dnscache {

// The returned function (context, network, "host:port") fails with "failed
// to resolve %q: %w" when the host does not resolve; an address without a
// port goes to `fwd` unchanged. It remembers, for its own lifetime, the last
// kMaxPastConnects addresses it connected to. It shares ownership of
// `dns_cache` and of what it remembers with the dials still running, and may
// be called from any task.
netx::DialFunc Dialer(netx::DialFunc fwd, std::shared_ptr<Resolver> dns_cache);

inline constexpr size_t kMaxPastConnects = 1024;

}  // namespace halvern::dnscache
