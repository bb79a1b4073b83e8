// File: net/dnsclient/exchange.h
//
// Carrying address queries to one name server: over UDP (several queries on
// one connection, answers told apart by ID and question) and over TCP (one
// query, with the two-byte length prefix of RFC 1035 4.2.2).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/dnsclient/addr_query.h"
#include "net/dnsclient/resolver.h"
#include "net/dnsmessage/message.h"

namespace halvern::dnsclient {

// Sends every query on one UDP connection to `server` and waits until each
// has its answer, kAttemptTimeout has passed or ctx ends; the queries left
// unanswered go out once more on a new connection, up to kUDPAttempts in
// all. Element i belongs to queries[i]: a matched answer (which may be
// truncated) or the reason it has none ("lookup <host>: i/o timeout", the
// dial's or the socket's error). Datagrams that answer no query are
// dropped. Fails with ctx's error once ctx has ended.
using Answers = std::vector<Result<dnsmessage::Message>>;
Result<Answers> ExchangeUDP(const Context& ctx, const DialFunc& dial, const std::string& server,
                            std::span<const AddrQuery> queries);

// One query over a new TCP connection to `server`, within kAttemptTimeout.
Result<dnsmessage::Message> ExchangeTCP(const Context& ctx, const DialFunc& dial, const std::string& server,
                                        const AddrQuery& query);

}  // namespace halvern::dnsclient
