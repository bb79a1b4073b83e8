// File: halvern/bridge/deskstream_relay_viewer.h
//
// The viewer's side of the outside desk relay: registering before the
// hello (with a fresh seal key for the session), taking the relay only when
// the host granted it sealed and the pair completed, and the supervisor
// that owns the relay receive loop, watches it like the host's watchdog and
// falls back to TCP video.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "halvern/bridge/deskstream_ctl.h"
#include "halvern/bridge/deskstream_relay_transport.h"
#include "halvern/bridge/deskstream_seal.h"
#include "halvern/bridge/deskstream_viewer.h"
#include "halvern/bridge/deskstream_viewer_session.h"

namespace halvern::bridge {

struct deskViewerRelay {
  deskRelayOffer offer;
  std::optional<deskRelayKey> key;
  std::shared_ptr<deskRelayPacketConn> pc;  // none: no relay this connect
};

// Registers with the offer's relay in the viewer role when the offer is
// usable and the relay is wanted; a failure (a refused address among them,
// with nothing sent) is logged and means no relay.
deskViewerRelay preregisterDeskRelay(Bridge& b, const Context& ctx, std::string_view relay_json, bool wanted);
// The hello's relay fields for a pre-registered relay.
void addDeskRelayHello(const deskViewerRelay& r, deskCtlHello& hello);
// Whether the relay carries the video: the welcome granted it sealed and
// the pair completed within 3 s. Otherwise logged, and the caller closes
// the connection.
bool takeDeskRelay(Bridge& b, const deskCtlWelcome& w, deskRelayPacketConn& pc);

// Dials the host's TCP video port and sends "video.hello".
Result<std::shared_ptr<netio::Conn>> viewerDialVideoTCP(deskViewerSession& s);

// Runs until the session ends, moves to TCP video or is migrated to direct
// UDP; started in a task by the connect when the relay carries the video.
void viewerRelaySupervisor(const std::shared_ptr<deskViewerSession>& s, std::shared_ptr<deskRelayPacketConn> pc,
                           std::shared_ptr<DeskStreamSink> sink);

}  // namespace halvern::bridge
