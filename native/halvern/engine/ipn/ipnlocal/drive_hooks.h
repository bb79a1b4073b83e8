// File: ipn/ipnlocal/drive_hooks.h
//
// The backend's two drive hooks, set once per process by
// registerDriveHooks (run by registerPackage): the network-map hook runs
// with mu_ held each time a present map is installed; the remote-source
// hook runs once per backend at construction.
#pragma once

#include "feature/feature.h"
#include "ipn/peerapi/peerapi.h"

namespace halvern::ipnlocal {

class LocalBackend;

inline feature::Hook<void(LocalBackend& b)> hookSetNetMapLockedDrive;
inline feature::Hook<void(LocalBackend& b)> hookInstallDriveRemoteSource;

// Sets the hooks and registers the peer API route "/v0/drive".
void registerDriveHooks();

// The peer API handler of "/v0/drive".
void handleServeDrive(peerapi::PeerAPIHandler& h, httpapi::ResponseWriter& w, const httpapi::Request& r);

}  // namespace halvern::ipnlocal
