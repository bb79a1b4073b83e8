// File: control/controlclient/server_keys.h
//
// Learning the coordination server's keys: the Noise key the control
// channel is built with and the legacy key registrations are signed with,
// fetched over HTTPS from "/key". A plain "http" fetch is refused unless
// the server is this machine: anyone on the path could substitute the key
// the whole channel then trusts.
//
// Also here: recognising a connection that the operating system's content
// filter intercepted (it answers from loopback, as macOS Screen Time does).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "corvcfg/messages.h"
#include "net/httpclient/transport.h"
#include "net/netio/conn.h"
#include "net/netx/netx.h"
#include "runtime/context.h"

namespace halvern::controlclient {

// The key answer's body is read up to this many bytes.
inline constexpr int64_t kMaxKeyAnswerBytes = 64 << 10;

// Fetches "<server_url>/key?v=148" with httpc. Errors: "refusing to fetch
// control key over plain HTTP from %q" (an "http" URL whose host is not
// loopback or "localhost"), "create control key request: %v", "fetch
// control key: %v" (the request failed, or the status, such as "404 Not
// Found", was not 200), "fetch control key response: %v" (the body could
// not be read, or was longer than 64 KiB), and the errors of
// parseServerKeys.
Result<corvcfg::OverTLSPublicKeyResponse> loadServerPubKeys(const Context& ctx, httpclient::Transport& httpc,
                                                            const std::string& server_url);

// A key answer: JSON with "legacyPublicKey" and "publicKey", or 64 bare hex
// digits, the legacy key alone. Fails with the JSON error and the hex error
// joined, one per line. A key missing from the JSON stays zero.
Result<corvcfg::OverTLSPublicKeyResponse> parseServerKeys(std::string_view body);

// A host name that is this machine: "localhost" or a loopback IP literal.
bool isLoopbackHost(std::string_view host);
// A TCP address whose IP is loopback.
bool isTCPLoopback(const netio::Addr& a);

// Wraps `dial` so that every connection it makes sets the returned flag:
// true when the connection runs from loopback to loopback although
// `server_host` is not loopback itself (what an intercepting filter does),
// false otherwise. A failed dial leaves the flag as it was. The flag may be
// read from any task.
std::pair<netx::DialFunc, std::shared_ptr<std::atomic<bool>>> makeScreenTimeDetectingDialFunc(
    netx::DialFunc dial, std::string server_host);

}  // namespace halvern::controlclient
