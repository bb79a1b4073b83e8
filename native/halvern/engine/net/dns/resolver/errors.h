// File: net/dns/resolver/errors.h
//
// The forwarder's errors. Upstream SERVFAIL and REFUSED answers travel as
// errors that carry the upstream's message, so it can be passed on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace halvern::resolver {

// "response code indicates refusal"
const Error& errRefused();
// "response code indicates server issue"
const Error& errServerFailure();
// "txid doesn't match"
const Error& errTxIDMismatch();
// "not a DNS query"
const Error& errNotQuery();

// An upstream SERVFAIL (2) or REFUSED (5) answer, kept so that it can be
// passed on when every upstream failed. Unwraps to errServerFailure or
// errRefused.
class rcodeResponseError : public ErrorImpl {
 public:
  rcodeResponseError(uint8_t rcode, std::vector<uint8_t> res) : rcode(rcode), res(std::move(res)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override;

  uint8_t rcode;
  std::vector<uint8_t> res;
};

// A truncated UDP answer to a client that can take the whole one over TCP.
class truncatedResponseError : public ErrorImpl {
 public:
  explicit truncatedResponseError(std::vector<uint8_t> res) : res(std::move(res)) {}
  std::string Message() const override { return "response truncated"; }

  std::vector<uint8_t> res;
};

}  // namespace halvern::resolver
