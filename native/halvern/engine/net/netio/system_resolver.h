// File: net/netio/system_resolver.h
//
// `SystemResolver`: the operating system's host-name lookup. On Linux it is
// getaddrinfo, which cannot be interrupted, so it runs on a small pool of
// tasks: a caller whose context ends returns at once, and its lookup
// finishes on the pool with the answer dropped (a lookup still queued when
// its caller left is skipped).
//
// The process has one default resolver, which a host may replace as a whole
// (with one that asks chosen name servers itself, say). Callers fetch it
// anew for every lookup, so a lookup keeps the resolver it started with and
// every later one sees the replacement.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/netip/netip.h"
#include "runtime/context.h"

namespace halvern::netio {

class SystemResolver {
 public:
  virtual ~SystemResolver() = default;
  // Every address of host, both families, in the system's order. Returns
  // ctx's error as soon as ctx ends. Safe for concurrent use.
  virtual Result<std::vector<netip::Addr>> LookupNetIP(const Context& ctx, const std::string& host) = 0;
};

// A blocking lookup of one host name.
using BlockingLookup = std::function<Result<std::vector<netip::Addr>>(const std::string& host)>;

// A resolver running `lookup` on at most `workers` tasks at a time; the
// tasks end when no lookup is queued.
std::shared_ptr<SystemResolver> NewPoolResolver(int workers, BlockingLookup lookup);

// getaddrinfo; errors read "lookup <host>: <reason>".
Result<std::vector<netip::Addr>> Getaddrinfo(const std::string& host);

// The process's resolver: getaddrinfo on four tasks until
// SetDefaultSystemResolver replaces it. Safe for concurrent use.
std::shared_ptr<SystemResolver> DefaultSystemResolver();
// Makes `r` (not null) the process's resolver for the lookups that start
// from now on; running lookups finish on the one they fetched.
void SetDefaultSystemResolver(std::shared_ptr<SystemResolver> r);

}  // namespace halvern::netio
