/*
 * Holds the process-wide state that the control clients share, each piece behind an accessor. A
 * function-local static builds it on first use, which C++ makes safe when several threads call at
 * once. The knobs, metrics and worker pool are heap objects that are not deleted, so references to
 * them stay valid even while other statics are destroyed at exit.
 */
#include "control/controlclient/settings.h"

#include <atomic>

#include "envknob/envknob.h"

namespace halvern::controlclient {

const devKnobs& DevKnob() {
  static const devKnobs* k = [] {
    // One integer drives two switches: 1 turns on DumpNetMaps alone, 2 turns on DumpNetMapsVerbose
    // as well. Both lambdas capture the reader by value because this local ends with the
    // initializer.
    std::function<int64_t()> map = envknob::RegisterInt("QV_DEBUG_MAP");
    return new devKnobs{
        .DumpRegister = envknob::RegisterBool("QV_DEBUG_REGISTER"),
        .DumpNetMaps = [map] { return map() > 0; },
        .DumpNetMapsVerbose = [map] { return map() > 1; },
        .ForceProxyDNS = envknob::RegisterBool("QV_DEBUG_PROXY_DNS"),
        .StripEndpoints = envknob::RegisterBool("QV_DEBUG_STRIP_ENDPOINTS"),
        .StripHomeZUZU = envknob::RegisterBool("QV_DEBUG_STRIP_HOME_ZUZU"),
        .StripCaps = envknob::RegisterBool("QV_DEBUG_STRIP_CAPS"),
        .PatchifyPeer = envknob::RegisterBool("QV_DEBUG_PATCHIFY_PEER"),
        .PatchifyPeerMiss = envknob::RegisterBool("QV_DEBUG_PATCHIFY_PEER_MISS"),
    };
  }();
  return *k;
}

const Metrics& metrics() {
  using clientmetric::NewCounter;
  // Designated initializers must follow the declaration order in Metrics. A field left out here
  // would be a null pointer, so a new metric needs an entry in both places.
  static const Metrics* m = new Metrics{
      .AutoStatusQueued = NewCounter("controlclient_auto_status_queued"),
      .AutoStatusQueueSkippable = NewCounter("controlclient_auto_status_queue_skippable"),
      .AutoStatusQueueSkipped = NewCounter("controlclient_auto_status_queue_skipped"),
      .MapRequestsActive = clientmetric::NewGauge("controlclient_map_requests_active"),
      .MapRequests = NewCounter("controlclient_map_requests"),
      .MapRequestsLite = NewCounter("controlclient_map_requests_lite"),
      .MapRequestsPoll = NewCounter("controlclient_map_requests_poll"),
      .MapResponseMessage = NewCounter("controlclient_map_response_message"),
      .MapResponsePing = NewCounter("controlclient_map_response_ping"),
      .MapResponseKeepAlive = NewCounter("controlclient_map_response_keepalive"),
      .MapResponseMap = NewCounter("controlclient_map_response_map"),
      .MapResponseMapDelta = NewCounter("controlclient_map_response_map_delta"),
      .SetDNS = NewCounter("controlclient_setdns"),
      .SetDNSError = NewCounter("controlclient_setdns_error"),
      .PatchZUZU = NewCounter("controlclient_patch_zuzu"),
      .PatchEndpoints = NewCounter("controlclient_patch_endpoints"),
      .PatchCapVer = NewCounter("controlclient_patch_capver"),
      .PatchKey = NewCounter("controlclient_patch_key"),
      .PatchDiscoKey = NewCounter("controlclient_patch_discokey"),
      .PatchOnline = NewCounter("controlclient_patch_online"),
      .PatchLastSeen = NewCounter("controlclient_patch_lastseen"),
      .PatchKeyExpiry = NewCounter("controlclient_patch_keyexpiry"),
      .PatchCapMap = NewCounter("controlclient_patch_capmap"),
      .PatchKeySig = NewCounter("controlclient_patch_keysig"),
      .PatchifiedPeer = NewCounter("controlclient_patchified_peer"),
      .PatchifiedPeerEqual = NewCounter("controlclient_patchified_peer_equal"),
      .MapResponseHandledIncrementally = NewCounter("controlclient_map_response_handled_incrementally"),
      .MapResponseHandledFullRebuild = NewCounter("controlclient_map_response_handled_full_rebuild"),
  };
  return *m;
}

const health::Warnable* ScreenTimeWarnable() {
  // Registration runs once, and every call returns the same pointer.
  static const health::Warnable* w = health::Register({
      .Code = "macos-screen-time-controlclient",
      .Title = "Corvane blocked by Screen Time",
      .Text = health::StaticMessage("macOS Screen Time seems to be blocking Corvane. Try disabling Screen Time in "
                                    "System Settings > Screen Time > Content & Privacy > Access to Web Content."),
      .Severity = "high",
      .ImpactsConnectivity = true,
  });
  return w;
}

int64_t nextControlClientID() {
  static std::atomic<int64_t> last{0};
  // The atomic pre-increment returns the new value, so concurrent callers get different numbers:
  // 1, then 2, and so on. Zero is not handed out, which keeps the default ClientID of 0 in the
  // event structs distinct from a numbered client.
  return ++last;
}

// All clients share these workers, capped at 8, so work that blocks for long takes capacity from
// the other clients too.
CallbackPool& backgroundWork() {
  // Never destroyed: work may still be running while the process exits.
  static CallbackPool& pool = *new CallbackPool({.name = "controlclient-bg", .max_workers = 8});
  return pool;
}

}  // namespace halvern::controlclient
