// File: halvern/bridge/mesh_server_factory.h
//
// The MeshServer a bridge made through the C interface uses: the embeddable
// server with its local API client.
#pragma once

#include "halvern/bridge/mesh_server.h"

namespace halvern::bridge {

MeshServerFactory DefaultMeshServerFactory();

}  // namespace halvern::bridge
