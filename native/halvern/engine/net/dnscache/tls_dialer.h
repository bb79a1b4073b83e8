// File: net/dnscache/tls_dialer.h
//
// `TLSDialer`: `Dialer` followed by a TLS client handshake.
#pragma once

#include <memory>

#include "net/dnscache/resolver.h"
#include "net/netx/netx.h"
#include "net/tlsconn/config.h"

namespace halvern::dnscache {

// The returned function dials like Dialer(fwd, dns_cache), then runs a TLS
// handshake with a copy of `config` whose server name, when empty, is the
// address's host. The handshake gets 5 seconds (on the resolver's clock)
// within the caller's context; when it fails the raw connection is closed
// and the handshake's error returned. Returns the TLS connection.
netx::DialFunc TLSDialer(netx::DialFunc fwd, std::shared_ptr<Resolver> dns_cache, tlsconn::Config config = {});

}  // namespace halvern::dnscache
