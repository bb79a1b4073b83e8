// File: feature/wakeonlan/wakeonlan.h
//
// The "wakeonlan" feature: sends Wake-on-LAN magic packets on every local
// network when the coordination server ("POST /wol") or a permitted peer
// ("/v0/wol") asks, and advertises in the host information the MACs under
// which this machine can be woken ("QV_WAKE_MAC", read each time a record
// is built).
//
// A magic packet is 6 bytes 0xff and the 6-byte MAC 16 times (102 bytes),
// sent from the first non-loopback IPv4 address of each interface to
// 255.255.255.255 port 9. Port 9 rather than 0: Linux refuses port 0 with
// EINVAL and a NIC wakes on the payload whatever the port.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "ipn/c2n/c2n.h"
#include "ipn/peerapi/peerapi.h"
#include "net/httpapi/httpapi.h"
#include "net/netip/netip.h"
#include "net/netmon/state.h"

namespace halvern::wakeonlan {

inline constexpr uint16_t kWoLPort = 9;
inline constexpr size_t kMagicPacketSize = 102;

// 6, 8 or 20 bytes: two-digit hex groups joined by ":" or "-", or
// four-digit groups joined by "."; any letter case.
Result<std::vector<uint8_t>> ParseMAC(std::string_view s);
// Lower-case hex pairs joined by ":".
std::string FormatMAC(const std::vector<uint8_t>& mac);
// The 102-byte packet; mac must be 6 bytes.
std::vector<uint8_t> magicPacket(const std::vector<uint8_t>& mac);

// One host interface as getifaddrs lists it (AF_PACKET entries).
struct NetInterface {
  std::string name;
  unsigned flags = 0;  // IFF_*
  std::vector<uint8_t> mac;
};
std::vector<NetInterface> hostInterfaces();

// Whether an interface's MAC may be advertised.
bool keepMAC(std::string_view ifName, const std::vector<uint8_t>& mac);
// The automatic list: up, broadcast, running, not loopback, keepMAC; at
// most 10, in the given order.
std::vector<std::string> autoWoLMACs(const std::vector<NetInterface>& ifs);
// The advertised list for the knob's value; logf gets "invalid MAC %q".
std::vector<std::string> getWoLMACs(std::string_view knob, const std::function<std::vector<NetInterface>()>& list,
                                    const logger::Logf& logf);

// Sends one magic packet from src; an error when the socket cannot be
// opened or bound or the datagram is not written whole.
using PacketSender = std::function<Error(const netip::Addr& src, const std::vector<uint8_t>& packet)>;
Error sendUDPBroadcast(const netip::Addr& src, const std::vector<uint8_t>& packet);

struct wakeResult {
  std::vector<std::string> SentTo;
  std::vector<std::string> Errors;
};
// Sends for mac on every interface of st with an IPv4 non-loopback address.
void sendWoL(const netmon::State& st, const std::vector<uint8_t>& mac, const PacketSender& send, wakeResult& res);
// {"SentTo":...,"Errors":...}, each null when empty.
std::string marshalWakeResult(const wakeResult& r);

// The handlers, with the sender the tests replace.
// st: the network monitor's current state; none when unknown.
void handleC2NWoL(httpapi::ResponseWriter& w, const httpapi::Request& r, const netmon::StatePtr& st,
                  const PacketSender& send);
void handlePeerAPIWakeOnLAN(peerapi::PeerAPIHandler& h, httpapi::ResponseWriter& w, const httpapi::Request& r,
                            const netmon::StatePtr& st, const PacketSender& send);
bool canWakeOnLAN(peerapi::PeerAPIHandler& h);

// Registers the feature, its routes and the host-information hook; nothing
// when the feature is disabled. Start-up only.
void Init();

}  // namespace halvern::wakeonlan
