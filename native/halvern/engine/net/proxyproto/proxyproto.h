// File: net/proxyproto/proxyproto.h
//
// Writes the PROXY protocol header (version 1 text, version 2 binary) that
// tells a backend the address a relayed TCP connection came from.
//
//   auto h = proxyproto::Format({.version = 2, .src = client, .dst = local});
//   if (h.ok()) backend->Write(*h);
#pragma once

#include <string>

#include "base/result.h"
#include "net/netip/netip.h"

namespace halvern::proxyproto {

// The version 2 signature.
inline constexpr char kSignatureV2[] = "\r\n\r\n\0\r\nQUIT\n";
inline constexpr size_t kSignatureV2Len = 12;

struct Header {
  int version = 1;
  // Both of one family; an IPv4-mapped IPv6 address counts as IPv4.
  netip::AddrPort src;
  netip::AddrPort dst;
};

// The header for command PROXY over TCP4 (IPv4 source) or TCP6. Fails for a
// version other than 1 or 2, an invalid address, or families that differ.
Result<std::string> Format(const Header& h);

}  // namespace halvern::proxyproto
