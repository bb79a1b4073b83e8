// File: net/dnscache/tls_dialer.h
//
// `TLSDialer`: `Dialer` followed by a TLS client handshake.
#pragma once

#include <memory>
#include <string>

#include "feature/feature.h"
#include "net/dnscache/resolver.h"
#include "net/netip/netip.h"
#include "net/netx/netx.h"
#include "net/tlsconn/config.h"

namespace halvern::dnscache {

// The returned function dials like Dialer(fwd, dns_cache), then runs a TLS
// handshake with a copy of `config` whose server name, when empty, is the
// address's host. The handshake gets 5 seconds (on the resolver's clock)
// within the caller's context; when it fails the raw connection is closed
// and the handshake's error returned. Returns the TLS connection.
// After a handshake whose certificate was verified, a set HookHostVerified
// learns the server name and the address it was verified at.
netx::DialFunc TLSDialer(netx::DialFunc fwd, std::shared_ptr<Resolver> dns_cache, tlsconn::Config config = {});

// Told of each (server name, IP address) that a TLS dial verified. Nothing
// sets it in this build.
extern feature::Hook<void(const std::string& host, const netip::Addr& ip)> HookHostVerified;

}  // namespace halvern::dnscache
