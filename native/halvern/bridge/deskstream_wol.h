// File: halvern/bridge/deskstream_wol.h
//
// Waking a sleeping device through another one: every online device of
// this user's account on the corvnet is asked, through its peer API
// ("POST /v0/wol?mac=..."), to send the magic packet on its own networks.
// One task per helper; each gets 3 s for the whole exchange.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "net/httpclient/transport.h"
#include "types/wire/codec.h"

namespace halvern::bridge {

inline constexpr Duration kWolHelperTimeout = std::chrono::seconds(3);
inline constexpr std::string_view kWolPeerAPIService = "peerapi4";

// One peer as this call sees it.
struct wolCandidate {
  std::string name;
  std::string ipv4;
  uint16_t port = 0;
  bool online = false;
  bool sameUser = false;
  bool tagged = false;
};

struct wolOutcome {
  std::string name;
  std::vector<std::string> sent;
  Error err;
};

struct wolFailure {
  std::string name;
  std::string error;
};
HV_WIRE_DECLARE(wolFailure);

struct wakeResult {
  wire::List<std::string> ok;
  wire::List<wolFailure> failed;
  int64_t tried = 0;
  std::string error;
};
HV_WIRE_DECLARE(wakeResult);

// Whether a candidate may relay the packet: online, ours, untagged, with an
// IPv4 peer API.
bool wolHelperEligible(const wolCandidate& c);
std::string wolURL(std::string_view ipv4, uint16_t port, std::string_view mac);
wolOutcome callWolHelper(httpclient::Transport& t, const std::string& name, const std::string& ipv4, uint16_t port,
                         const std::string& mac);
std::string marshalWake(const wakeResult& r);
// The answer before any helper was asked: null lists and the reason.
std::string wakeFailure(std::string_view error);

}  // namespace halvern::bridge
