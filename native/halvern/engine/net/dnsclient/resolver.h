// File: net/dnsclient/resolver.h
//
// A `netio::SystemResolver` that asks a name server itself rather than
// through the C library: for a host it sends an A and an AAAA query over
// one UDP connection, asks again over TCP when an answer comes back
// truncated, and answers every address found (A records first). Each
// connection is made by the dial function given, so a host can choose the
// server and keep the sockets off its VPN; the resolver asks for the first
// name server of the system's resolv.conf (127.0.0.1 when it names none
// or cannot be read), on port 53.
//
// A numeric host is answered as it stands and "localhost" as 127.0.0.1 and
// ::1, without a query; search domains and the hosts file are not used.
// Each UDP attempt waits kAttemptTimeout, and unanswered queries are sent
// once more on a new connection; a TCP exchange has the same limit.
// Errors read "lookup <host>: <reason>"; a caller whose context ends gets
// its error at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "net/netio/conn.h"
#include "net/netio/system_resolver.h"
#include "runtime/context.h"

namespace halvern::dnsclient {

inline constexpr Duration kAttemptTimeout = 5 * kSecond;
inline constexpr int kUDPAttempts = 2;
inline constexpr uint16_t kDNSPort = 53;

// One connection to a name server: `network` is "udp" or "tcp", `address`
// the server the resolver picked, "ip:port" (an IPv6 address in brackets).
using DialFunc = std::function<Result<std::shared_ptr<netio::Conn>>(const Context& ctx, std::string_view network,
                                                                    std::string_view address)>;

// `resolv_conf` is read at every lookup. Safe for concurrent use.
std::shared_ptr<netio::SystemResolver> NewResolver(DialFunc dial, std::string resolv_conf = "/etc/resolv.conf");

}  // namespace halvern::dnsclient
