// File: halvern/bridge/desktest/two_bridges.h
//
// `TwoBridges`: a Running bridge on each node of one `FakeMesh`, for tests
// of services that one device offers and another uses (the desk host on B,
// its viewer on A). Each bridge is a `bridgetest::BridgeFixture` (its own
// state folder and fake clock, its status documents recorded); the pumps
// between the nodes run on `pump_clock`.
//
//   desktest::TwoBridges t;
//   t.b.b->EnableDeskStream(true);
//   t.mesh.Link(*t.mesh.a(), *t.mesh.b())->Set({.delay = 20ms});
#pragma once

#include <memory>

#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/desktest/fake_mesh.h"

namespace halvern::desktest {

struct TwoBridges {
  // The pumps run on `pump_clock` (none: the system clock).
  explicit TwoBridges(std::shared_ptr<qvtime::Clock> pump_clock = nullptr, uint64_t seed = 1);

  FakeMesh mesh;
  bridgetest::BridgeFixture a;  // on mesh.a(), "nodea"
  bridgetest::BridgeFixture b;  // on mesh.b(), "nodeb"
};

}  // namespace halvern::desktest
