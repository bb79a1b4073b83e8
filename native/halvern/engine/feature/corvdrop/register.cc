/*
 * Adds the extension and its peer and local API handlers to the engine; Register stops before
 * adding anything when the feature name cannot be registered.
 */
#include "feature/corvdrop/extension.h"
#include "feature/corvdrop/handlers.h"
#include "feature/feature.h"
#include "ipn/localapi/localapi.h"
#include "ipn/peerapi/peerapi.h"

namespace halvern::corvdrop {

void Register() {
  if (!feature::Register("corvdrop")) return;
  ipnext::RegisterExtension("corvdrop", Extension::newExtension);
  peerapi::RegisterPeerAPIHandler("/v0/put/", handlePeerPut);
  localapi::Register("file-put/", serveFilePut);
  localapi::Register("files/", serveFiles);
  localapi::Register("file-targets", serveFileTargets);
}

}  // namespace halvern::corvdrop
