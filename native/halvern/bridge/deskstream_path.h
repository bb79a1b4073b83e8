// File: halvern/bridge/deskstream_path.h
//
// Which kind of path the mesh engine uses to a peer now ("direct", "relay"
// or "unknown"), read from its status: for a peer the user named, for the
// mesh address of a connected viewer, and for the viewer's statistics. The
// viewer asks before connecting whether to want TCP video; when a dial
// fails while the engine's handshake with the peer is stale, a short
// recovery with engine pings runs before the one redial.
//
// Path questions never fail a connect: a status that cannot be had reads as
// a path not found. Waits run on the bridge clock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "ipn/ipnstate/ipnstate.h"
#include "net/netip/netip.h"
#include "qvtime/clock.h"
#include "runtime/context.h"

namespace halvern::bridge {

class Bridge;
class MeshServer;

struct deskPathResult {
  std::string kind;  // "direct", "relay" or "unknown"
  std::string address;
  bool found = false;
};

using deskStatusSource = std::function<Result<ipnstate::Status>(const Context&)>;

// A host text without its port: "[fd00::5]:47661" is "fd00::5", "name:80"
// is "name"; anything else as given.
std::string deskStripPort(std::string_view text);
// The path to the status peer a host text names (its ID, DNS name, host name
// or a mesh address).
deskPathResult deskPeerPathFrom(const deskStatusSource& source, std::string_view host);

struct deskConnectPeer {
  ipnstate::PeerStatus peer;
  netip::Addr addr;  // its first IPv4 mesh address, else its first one
  bool found = false;
};
deskConnectPeer deskPeerForConnect(const Context& ctx, const deskStatusSource& source, std::string_view host);
// A handshake less than 120 s old.
bool deskHandshakeFresh(const ipnstate::PeerStatus* peer, Time now);

// The running engine's server, or none.
std::shared_ptr<MeshServer> deskConnectLocalClient(Bridge& b);
deskStatusSource deskStatusOf(const std::shared_ptr<MeshServer>& srv);

// The mesh engine's path to a peer: "direct", "relay" or "unknown", and
// where it leads (an endpoint, or a relay region's code).
struct deskPeerPath {
  std::string kind;
  std::string endpoint;
};
// The path the engine uses to the peer a viewer connected to; none when
// the engine is down or knows no such peer (deskstream_path.cc).
std::optional<deskPeerPath> deskViewerPeerPath(Bridge& b, std::string_view peer);

// The path to the peer owning a mesh address (the host's path source).
deskPathResult deskSessionPath(Bridge& b, const netip::Addr& addr);
// Whether the viewer should ask for TCP video: the path to the host stays
// relayed for 3 s (never for a direct connect).
bool deskWantVideoTCP(Bridge& b, std::string_view host, bool direct);

// The recovery's verdict: whether to dial once more, and an error that
// ends the connect.
struct deskRecovery {
  bool redial = false;
  Error err;
};
deskRecovery recoverDeskPath(Bridge& b, const Context& ctx, MeshServer& client, std::string_view host);
// At most once per connect (tried), never for a direct one; a cancelled
// connect ends with "connect canceled".
deskRecovery recoverDeskPathOnce(Bridge& b, const Context& ctx, std::string_view host, bool direct, bool* tried);
// 3 s on the clock, or the context's error when it ends first.
Error waitDeskRecovery(const Context& ctx, qvtime::Clock& clock);

}  // namespace halvern::bridge
