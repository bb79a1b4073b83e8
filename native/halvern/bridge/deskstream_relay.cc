// The host's side of the outside desk relay: granting a hello's relay
// request, and the task that dials the relay, swaps the session onto it and
// then watches it.
#include <memory>
#include <string>
#include <utility>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_host_relay_watch.h"
#include "halvern/bridge/deskstream_relay_transport.h"
#include "halvern/bridge/deskstream_seal.h"
#include "halvern/bridge/deskstream_video_host.h"
#include "net/netio/system_resolver.h"

namespace halvern::bridge {
namespace {

// Relay set-up has two stages: startDeskRelay checks the key, seal and address, then starts a task
// in which handleDeskVideoRelay does the slow part of dialing and pairing. A failure before the
// swap leaves the session on the transport it had. After the swap the cap is recorded, the bitrate
// applied again and a key frame requested, and the same task goes on to watch the relay.
constexpr Duration kDeskRelayPairWait = 5 * kSecond;

void handleDeskVideoRelay(Bridge& b, const std::shared_ptr<deskStreamHost>& h, const std::shared_ptr<deskSession>& s,
                          const netip::AddrPort& relay, const std::string& ticket, int64_t cap_bps,
                          const std::shared_ptr<deskRelaySeal>& seal) {
  const deskVideoEnv env = DeskServices::Of(b).Env();
  Result<std::shared_ptr<deskRelayPacketConn>> dialed =
      deskRelayPacketConn::dial(relay, kDeskRelayRoleHost, ticket, seal, env.clock);
  if (!dialed.ok()) {
    b.backendLogf("deskstream: session %d: host relay register failed; staying on fallback: %v", s->id,
                  dialed.error());
    return;
  }
  const std::shared_ptr<deskRelayPacketConn> pc = *dialed;
  // Passing s->quit lets a session that ends cut the wait short.
  if (Error err = pc->WaitPaired(kDeskRelayPairWait, s->quit)) {
    b.backendLogf("deskstream: session %d: host relay not paired; staying on fallback: %v", s->id, err);
    (void)pc->Close();
    return;
  }
  // Looked up after the wait, not before: meanwhile the viewer may have taken TCP or the video
  // path may be gone, and swapping then would undo that.
  const std::shared_ptr<deskVideoSession> v = s->videoPath();
  if (!v || v->transportKind() == "tcp") {
    b.backendLogf("deskstream: session %d: relay paired after viewer took tcp; keeping tcp", s->id);
    (void)pc->Close();
    return;
  }
  if (std::shared_ptr<deskVideoTransport> old = v->swapTransport(newDeskRelayTransport(env, pc))) (void)old->Close();
  // Recorded before onCapChanged, so the estimator is told of a cap already in place, and its
  // target is read last.
  h->setRelayCap(s->id, cap_bps);
  v->probeDirect = false;
  applyDeskIntraRefresh(b, h);
  if (const std::shared_ptr<deskBandwidthEstimator> est = deskEstimatorOf(*h)) {
    est->onCapChanged();
    if (const int64_t r = est->target(); r > 0) applyDeskBitrate(b, h, r);
  }
  // Packets on the old transport may be lost in the swap; a key frame lets the decoder pick up
  // without them.
  requestDeskKeyframe(b, *v);
  b.backendLogf("deskstream: session %d: video now over udp relay %s (cap %d bps)", s->id, relay.String(), cap_bps);
  relayHostWatch(b, h, s, pc);
}

}  // namespace

// True means only that the task was started; pairing can still fail later. False means no task
// runs, and the reason has been logged.
bool startDeskRelay(Bridge& b, const std::shared_ptr<deskStreamHost>& h, const std::shared_ptr<deskSession>& s,
                    const std::string& addr, const std::string& ticket, const std::string& key, int64_t cap_bps) {
  // Without the viewer's key the relay would see the screen and could
  // inject into it: no relay then.
  Result<deskRelayKey> k = deskRelayKey::fromBase64(key);
  if (!k.ok()) {
    b.backendLogf("deskstream: session %d: relay refused: %v", s->id, k.error());
    return false;
  }
  Result<std::shared_ptr<deskRelaySeal>> seal = deskRelaySeal::create(*k, deskSealSide::host);
  if (!seal.ok()) {
    b.backendLogf("deskstream: session %d: relay refused: %v", s->id, seal.error());
    return false;
  }
  // The task gets the checked address and port, not the text, so the dial goes to exactly what was
  // checked.
  Result<netip::AddrPort> relay =
      checkDeskRelayAddr(h->ctx, addr, deskRelayAllowKnob(), netio::DefaultSystemResolver());
  if (!relay.ok()) {
    b.backendLogf("deskstream: session %d: relay address %q refused: %v", s->id, addr, relay.error());
    return false;
  }
  // The host, session and seal are captured as shared pointers and outlive this call; the bridge
  // is held by reference and must outlive the task.
  Error err = DeskServices::Of(b).DeskTasks().TryGo(
      "desk-relay", [&b, h, s, at = *relay, ticket, cap_bps, sl = *seal] {
        handleDeskVideoRelay(b, h, s, at, ticket, cap_bps, sl);
      });
  if (err) {
    b.backendLogf("deskstream: session %d: relay task: %v — streaming udp", s->id, err);
    return false;
  }
  return true;
}

}  // namespace halvern::bridge
