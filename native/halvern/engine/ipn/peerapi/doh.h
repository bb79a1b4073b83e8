// File: ipn/peerapi/doh.h
//
// The pieces of the DNS-over-HTTPS route (RFC 8484) that stand alone: who
// may use it (the access hooks), how the query is taken from a request, the
// base64url codec, and the JSON debug mode's query and reply forms.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "ipn/peerapi/peerapi.h"
#include "ipn/peerapi/server.h"
#include "net/httpapi/httpapi.h"

namespace halvern::peerapi {

// The largest DNS query the route takes.
inline constexpr size_t kMaxDoHQueryBytes = 256 << 10;

// (allowed, name filter or empty).
using DNSAccessHook = std::function<std::pair<bool, DNSNameFilter>(PeerAPIHandler& h, const httpapi::Request& r)>;

// Appends to the access hook list; start-up only.
void RegisterHookReplyToDNSQueries(DNSAccessHook hook);
// Registers this system's one hook
// (offersExitNodeOrAppConnectorAndPeerHasAutogroupInternet); later calls do
// nothing.
void RegisterDNSAccessHooks();

// Allows without a filter when this node offers an exit node or an app
// connector and the packet filter lets the peer open TCP to port 53 of
// 0.0.0.0 (IPv4 peer) or 2000:: (IPv6 peer).
std::pair<bool, DNSNameFilter> offersExitNodeOrAppConnectorAndPeerHasAutogroupInternet(PeerAPIHandler& h,
                                                                                       const httpapi::Request& r);

// RFC 4648 section 5 without padding.
std::string base64URLEncode(std::span<const uint8_t> b);
Result<std::vector<uint8_t>> base64URLDecode(std::string_view s);
// The decoded length of n base64url characters without padding.
size_t base64URLDecodedLen(size_t n);

// The DNS message of a DoH request, or a public error text (empty on
// success). Reads at most kMaxDoHQueryBytes + 1 body bytes.
std::pair<std::vector<uint8_t>, std::string> dohQuery(const httpapi::Request& r);

// A query for name with type "a" (default), "aaaa" or "txt" (any case).
Result<std::vector<uint8_t>> dnsQueryForName(std::string_view name, std::string_view typ);

// The JSON form of a response: the answers' addresses and texts as an array,
// or {"Error": ...}; a line feed after either.
std::string prettyDNSReply(std::span<const uint8_t> res);
// Writes prettyDNSReply with status 200.
void writePrettyDNSReply(httpapi::ResponseWriter& w, std::span<const uint8_t> res);

}  // namespace halvern::peerapi
