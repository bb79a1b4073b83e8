// File: devnet/control/device_requests.h
//
// What a node sets of its own records over Noise besides its map: the DNS
// record of its certificate's challenge (set-dns) and its device
// attributes (set-device-attr). Each request names the node, which must be
// the sending machine's.
#pragma once

#include <memory>
#include <string>

#include "devnet/control/server_state.h"
#include "net/http2serve/server.h"
#include "types/key/machine.h"

namespace halvern::devcontrol {

class DeviceRequests {
 public:
  // `state` must outlive the requests.
  explicit DeviceRequests(ServerState& state) : state_(state) {}
  DeviceRequests(const DeviceRequests&) = delete;
  DeviceRequests& operator=(const DeviceRequests&) = delete;

  // POST /machine/set-dns: only the TXT record of the DNS-01 challenge of
  // the node's own certificate domain, a few per node.
  void HandleSetDNS(const key::MachinePublic& peer, const std::string& body,
                    std::shared_ptr<http2serve::ResponseWriter> w);
  // PATCH /machine/set-device-attr.
  void HandleSetDeviceAttr(const key::MachinePublic& peer, const std::string& body,
                           std::shared_ptr<http2serve::ResponseWriter> w);

 private:
  ServerState& state_;
};

}  // namespace halvern::devcontrol
