// File: control/controlknobs/controlknobs.h
//
// The switches the coordination server turns on and off for one node
// through its own node's attributes. One `Knobs` exists per engine
// instance; the parts that consult it read a single switch at the moment
// they decide, and a switch may change under them without notice. An
// absent `Knobs` reads as every switch off.
//
// Every switch is an atomic boolean, read and written from any task.
#pragma once

#include <atomic>

namespace halvern::controlknobs {

struct Knobs {
  // The port mapper does not use UPnP.
  std::atomic<bool> DisableUPnP{false};
  // The WireGuard listen port is chosen at random (port 0) at
  // reconfiguration.
  std::atomic<bool> RandomizeClientPort{false};
  // Periodic endpoint discovery goes on while the node is idle.
  std::atomic<bool> ForceBackgroundSTUN{false};
  // Peer path-MTU discovery is on.
  std::atomic<bool> PeerMTUEnable{false};
};

}  // namespace halvern::controlknobs
