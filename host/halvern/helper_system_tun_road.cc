/*
 * Starts the bridge on a TUN device opened by the helper, in three steps that each depend on the
 * one before: a current and enabled helper, an open descriptor, then a bridge to take it. Errors
 * from the helper steps carry "helper_error" and those from the bridge "embedded_error".
 */
#include "host/halvern/helper_system_tun_road.h"

#include <unistd.h>

#include "host/halvern/bridge_api.h"

namespace velmora::core {
namespace {

TunStartOutcome Failed(std::string code, std::string message) {
  return {-1, ChannelError{std::move(code), std::move(message)}};
}

}  // namespace

TunStartOutcome HelperSystemTunRoad::Start(EmbeddedQvCore& core, const TunStartRequest& request) {
  halvern::Result<int> status = helper_->EnsureCurrentHelper();
  if (!status.ok()) return Failed("helper_error", status.error().Message());
  if (*status != 1) {
    return Failed("helper_error", "helper daemon not enabled (SMAppService status " + std::to_string(*status) + ")");
  }
  halvern::Result<int> fd = helper_->OpenTun(kSystemTunMTU);
  if (!fd.ok()) return Failed("helper_error", fd.error().Message());
  BridgeApi* bridge = core.EnsureBridge();
  // The device is already open here, so this exit has to close it; the earlier ones have no
  // descriptor yet.
  if (bridge == nullptr) {
    ::close(*fd);
    return Failed("embedded_error", "halvern unavailable");
  }
  // From this call on the descriptor is the bridge's, on success and failure.
  if (halvern::Error err = bridge->UpWithTUN(request.control_url, request.auth_key, request.hostname, *fd, 0)) {
    return Failed("embedded_error", err.Message());
  }
  // The number is returned for information: the bridge owns the descriptor now, so closing it here
  // would cut the running tunnel.
  return {*fd, std::nullopt};
}

}  // namespace velmora::core
