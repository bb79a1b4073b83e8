// File: net/dnsclient/addr_query.h
//
// The two messages of a stub resolver's address lookup, whatever carries
// them: a recursive query for a host's A or AAAA records, and the addresses
// in the answer to it.
//
//   HV_ASSIGN_OR_RETURN(AddrQuery q, NewAddrQuery(host, dnsmessage::Type::A));
//   ... send q.wire, receive `reply` ...
//   HV_ASSIGN_OR_RETURN(dnsmessage::Message m, MatchAnswer(q, reply));
//   HV_ASSIGN_OR_RETURN(std::vector<netip::Addr> addrs, AddrsOf(q, m));
//
// Every error reads "lookup <host>: <reason>".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "net/dnsmessage/message.h"
#include "net/netip/netip.h"

namespace halvern::dnsclient {

struct AddrQuery {
  std::string host;  // as the caller gave it
  dnsmessage::Question question;
  uint16_t id = 0;  // from the system's random source
  std::vector<uint8_t> wire;
};

// "mismatched DNS answer": a message that is not the response to the query
// (another ID or question, or a query itself). Wrapped; compare with Is.
const Error& ErrMismatchedAnswer();

// A recursive query for host's records of `type` (A or AAAA). An empty host
// is "no such host"; a host that is no DNS name fails with the builder's
// reason.
Result<AddrQuery> NewAddrQuery(const std::string& host, dnsmessage::Type type);

// The message when `msg` is the response to `q`: ErrMismatchedAnswer for
// any other message, the parser's reason for bytes that do not parse.
Result<dnsmessage::Message> MatchAnswer(const AddrQuery& q, std::span<const uint8_t> msg);

// The addresses of q's type in a matched answer, in the server's order
// (none is no error). A name error is "no such host"; any other failure
// code is "server answered with code <n>".
Result<std::vector<netip::Addr>> AddrsOf(const AddrQuery& q, const dnsmessage::Message& answer);

}  // namespace halvern::dnsclient
