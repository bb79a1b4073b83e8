#include "halvern/bridge/desktest/two_bridges.h"

namespace halvern::desktest {

TwoBridges::TwoBridges(std::shared_ptr<qvtime::Clock> pump_clock, uint64_t seed)
    : mesh(std::move(pump_clock), seed),
      a([this](bridge::BridgeOptions& o) { o.new_server = FakeMesh::ServerFactory(mesh.a()); }),
      b([this](bridge::BridgeOptions& o) { o.new_server = FakeMesh::ServerFactory(mesh.b()); }) {
  a.UpAndRunning();
  b.UpAndRunning();
}

}  // namespace halvern::desktest
