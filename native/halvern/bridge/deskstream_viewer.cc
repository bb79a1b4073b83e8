// The viewer's connection helpers: the relay offer and the video address.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "halvern/bridge/deskstream_viewer.h"
#include "types/wire/record.h"

namespace halvern::bridge {
namespace {

// A relay that announces no cap still has one; this is what it allows.
constexpr int64_t kDeskRelayDefaultCapBps = 3000000;

struct deskRelayOfferJSON {
  std::string relay;
  std::string ticket;
  int64_t max_bitrate_bps = 0;
};
constexpr auto kDeskRelayOfferFields =
    wire::Fields(HV_WIRE_FIELD(deskRelayOfferJSON, relay), HV_WIRE_FIELD(deskRelayOfferJSON, ticket),
                 HV_WIRE_FIELD(deskRelayOfferJSON, max_bitrate_bps));
HV_WIRE_DEFINE(deskRelayOfferJSON, kDeskRelayOfferFields)

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

deskRelayOffer parseDeskRelayOffer(std::string_view text) {
  deskRelayOfferJSON in;
  if (ascii::TrimSpace(text).empty() || wire::Unmarshal(text, &in)) return {};
  deskRelayOffer out;
  out.relay = std::string(ascii::TrimSpace(in.relay));
  out.ticket = std::string(ascii::TrimSpace(in.ticket));
  if (in.max_bitrate_bps > 0) {
    out.capBps = in.max_bitrate_bps;
  } else if (out.usable()) {
    out.capBps = kDeskRelayDefaultCapBps;
  }
  return out;
}

std::string deskVideoTCPAddr(std::string_view peer, int64_t port) {
  std::string_view host = peer;
  const size_t close = peer.rfind(']');
  if (!peer.empty() && peer.front() == '[' && close != std::string_view::npos && close != 0) {
    host = peer.substr(0, close + 1);
  } else if (const size_t colon = peer.rfind(':');
             colon != std::string_view::npos && allDigits(peer.substr(colon + 1)) &&
             peer.find(':') == colon) {
    // One colon followed by digits is a port; a bare IPv6 address has more.
    host = peer.substr(0, colon);
  }
  return Sprintf("%s:%d", std::string(host), port);
}

}  // namespace halvern::bridge
