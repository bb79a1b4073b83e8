// File: net/stun/stun.h
//
// The few STUN messages (RFC 5389) the engine needs: the binding request it
// sends to a relay's STUN port and the binding success response carrying the
// public address the server saw. A pure codec: no sockets, timers or state.
//
//   stun::TxID tx = stun::NewTxID();
//   conn->WriteTo(stun::Request(tx), server);
//   ...
//   stun::ParsedResponse r = stun::ParseResponse(datagram);
//   if (!r.err && r.tx == tx) use(r.addr);
//
// Errors are the fixed values below; compare them with `==` or `Is`.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "net/netip/netip.h"

namespace halvern::stun {

// A message's 12-byte transaction ID.
using TxID = std::array<uint8_t, 12>;

// "response is not a STUN packet"
const Error& ErrNotSTUN();
// "STUN packet is not a response"
const Error& ErrNotSuccessResponse();
// "STUN response has malformed attributes"
const Error& ErrMalformedAttrs();
// "STUN request not a binding request"
const Error& ErrNotBindingRequest();
// "STUN request came from non-Corvane software"
const Error& ErrWrongSoftware();
// "STUN request didn't end in fingerprint"
const Error& ErrNoFingerprint();
// "STUN request had bogus fingerprint"
const Error& ErrWrongFingerprint();

// At least a header's 20 bytes, the two top bits zero and the magic cookie;
// nothing else is checked.
bool Is(std::span<const uint8_t> b);

// 12 bytes from the system's cryptographic source; its failure aborts.
TxID NewTxID();

// The 40-byte binding request: SOFTWARE "corvnode", then FINGERPRINT.
std::vector<uint8_t> Request(const TxID& tx);

struct ParsedResponse {
  // Set from the header whenever the bytes are STUN, on error too, except
  // after malformed attributes.
  TxID tx{};
  // The XOR-mapped address when present, else the plain mapped one; an
  // IPv4-mapped IPv6 address comes back as IPv4.
  netip::AddrPort addr;
  Error err;
};

// Reads a binding success response. Errors: ErrNotSTUN, ErrNotSuccessResponse,
// ErrMalformedAttrs (also when no address attribute is present).
[[nodiscard]] ParsedResponse ParseResponse(std::span<const uint8_t> b);

// Accepts only a binding request as Request builds it (our own software name
// and a valid trailing fingerprint) and returns its transaction ID.
Result<TxID> ParseBindingRequest(std::span<const uint8_t> b);

}  // namespace halvern::stun
