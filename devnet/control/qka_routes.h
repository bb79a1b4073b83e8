// File: devnet/control/qka_routes.h
//
// The network lock as nodes and the admin reach it: the Noise routes under
// /machine/qka/, turning the lock on and storing node-key signatures. Every
// poll hears of each change of the lock's state, and a node of each
// signature it got.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "corvcfg/ids.h"
#include "devnet/control/map_fanout.h"
#include "devnet/control/server_state.h"
#include "net/http2serve/server.h"
#include "types/key/machine.h"
#include "types/wire/codec.h"

namespace halvern::devcontrol {

// The signatures of a request, by node.
std::map<corvcfg::NodeID, std::vector<uint8_t>> QKASigMap(const wire::Map<corvcfg::NodeID, wire::Bytes>& m);

class QKARoutes {
 public:
  // Both must outlive the routes.
  QKARoutes(ServerState& state, MapFanout& fanout) : state_(state), fanout_(fanout) {}
  QKARoutes(const QKARoutes&) = delete;
  QKARoutes& operator=(const QKARoutes&) = delete;

  // A request under /machine/qka/ of `peer`.
  void Handle(const key::MachinePublic& peer, const std::string& path, const std::string& body,
              std::shared_ptr<http2serve::ResponseWriter> w);

  // Turns the lock on from a signed genesis and stores each node's
  // signature (by node ID; the genesis' keys must accept each).
  Error Enable(const std::vector<uint8_t>& genesis, const std::map<corvcfg::NodeID, std::vector<uint8_t>>& sigs);
  // The lock's head as base32 text; an error while it is off.
  Result<std::string> Head();
  // Stores a node-key signature the lock accepts, as "/machine/qka/sign"
  // does.
  Error SubmitSignature(const std::vector<uint8_t>& sig);

 private:
  // Every poll gets the lock's new state.
  void Changed();

  ServerState& state_;
  MapFanout& fanout_;
};

}  // namespace halvern::devcontrol
