// File: net/portmapper/upnp_disco.h
//
// SSDP discovery of the gateway's UPnP device: the search datagrams a probe
// sends and the reading and keeping of the answers.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sprintf.h"

namespace halvern::portmapper {

inline constexpr uint16_t kUPnPPort = 1900;
inline constexpr std::string_view kSSDPMulticastAddr = "239.255.255.250";
// A probe keeps at most this many answers; the rest are logged and dropped.
inline constexpr size_t kMaxUPnPResponses = 11;

// "ST: ssdp:all", to the gateway and to the multicast group.
std::string_view UPnPGeneralSearch();
// "ST: urn:...:InternetGatewayDevice:1", to the multicast group.
std::string_view UPnPGatewaySearch();

struct uPnPDiscoResponse {
  std::string Location;
  std::string Server;
  std::string USN;
  friend bool operator==(const uPnPDiscoResponse&, const uPnPDiscoResponse&) = default;
};

// Whether a datagram looks like an answer about a gateway device.
bool MentionsInternetGatewayDevice(std::span<const uint8_t> b);

// Reads an SSDP answer (an HTTP status line and headers).
Result<uPnPDiscoResponse> ParseUPnPDiscoResponse(std::span<const uint8_t> b);

// Sorted by USN descending, then Location and Server ascending; an answer
// with the Location and Server of the one before it is dropped.
std::vector<uPnPDiscoResponse> ProcessUPnPResponses(std::vector<uPnPDiscoResponse> metas);

}  // namespace halvern::portmapper

namespace halvern {
template <>
struct Formatter<portmapper::uPnPDiscoResponse> {
  static void Format(std::string& out, const portmapper::uPnPDiscoResponse& r, const FormatSpec& spec);
};
}  // namespace halvern
