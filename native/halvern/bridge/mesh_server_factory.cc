#include "halvern/bridge/mesh_server_factory.h"

namespace halvern::bridge {

// The embeddable server is not in this build yet: every start fails with
// this text until the adapter over it is wired here.
MeshServerFactory DefaultMeshServerFactory() {
  return [](MeshServerConfig) -> Result<std::shared_ptr<MeshServer>> {
    return Error::New("embeddable server not available in this build");
  };
}

}  // namespace halvern::bridge
