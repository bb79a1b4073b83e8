// The peer API route "/v0/drive": a peer's request, with the permissions
// its drive capability grants, handed to the remote drive file system.
#include "corvcfg/capability.h"
#include "drive/drive.h"
#include "ipn/ipnlocal/drive_hooks.h"
#include "ipn/ipnlocal/round_traffic.h"
#include "ipn/peerapi/peerapi.h"
#include "ipn/peerapi/wrappers.h"
#include "qvd/system.h"

namespace halvern::ipnlocal {

void handleServeDrive(peerapi::PeerAPIHandler& h, httpapi::ResponseWriter& w, const httpapi::Request& r) {
  const logger::Logf logf = h.Logf(), logfv1 = h.Logfv1();
  const corvcfg::NodeView peer = h.Peer(), self = h.Self();
  const std::string peerKey = peer.Valid() ? peer->Key.ShortString() : "";
  const std::string selfKey = self.Valid() ? self->Key.ShortString() : "";
  logfv1("corvdrive: got %s request from %s", r.method, peerKey);

  const std::shared_ptr<const netmap::NetworkMap> nm = h.LocalBackend().NetMapNoPeers();
  if (!nm || !nm->AllCaps.Contains(corvcfg::nodecap::Cap("drive:share"))) {
    logf("corvdrive: not enabled");
    return httpapi::Error(w, "corvdrive not enabled", 404);
  }
  const corvcfg::PeerCapMap caps = h.PeerCaps();
  auto it = caps.find(corvcfg::peercap::Cap(corvcfg::CapabilityName("drive")));
  if (it == caps.end()) {
    logf("corvdrive: not permitted");
    return httpapi::Error(w, "corvdrive not permitted", 403);
  }
  std::vector<std::string> raw;
  if (it->second) {
    for (const corvcfg::RawMessage& m : *it->second) raw.push_back(m.str());
  }
  Result<drive::Permissions> perms = drive::ParsePermissions(raw);
  if (!perms.ok()) {
    logf("corvdrive: error parsing permissions: %v", perms.error());
    return httpapi::Error(w, perms.error().Message(), 500);
  }
  std::shared_ptr<drive::FileSystemForRemote> fs;
  if (qvd::System* sys = h.LocalBackend().Sys()) fs = sys->DriveForRemote.GetOK().first;
  if (!fs) {
    logf("corvdrive: not supported on platform");
    return httpapi::Error(w, "corvdrive not supported on platform", 404);
  }

  peerapi::httpResponseWrapper wr(w);
  auto body = std::make_shared<peerapi::requestBodyWrapper>(r.body);
  httpapi::Request fr = r;
  fr.body = body;
  fr.path = r.path.substr(std::string_view("/v0/drive").size());
  fs->ServeHTTPWithPerms(*perms, wr, fr);

  if (wr.statusCode() == 304) return;
  std::string contentType = w.Header().Get("Content-Type");
  if (contentType.empty()) contentType = "unknown";
  const logger::Logf& shareLogf = (r.method == "PUT" || r.method == "GET") ? logf : logfv1;
  shareLogf("corvdrive: share: %s from %s to %s: status-code=%d ext=%q content-type=%q tx=%.f rx=%.f", r.method,
            peerKey, selfKey, wr.statusCode(), drive::parseDriveFileExtensionForLog(fr.path), contentType,
            roundTraffic(wr.contentLength()), roundTraffic(body->bytesRead()));
}

}  // namespace halvern::ipnlocal
