// File: app/window/ipc_mesh_exec.h
//
// `IpcMeshExecBackend`: a terminal window's remote shells, asked of the
// main window over the window channels (the child's own engine is not on
// the corvnet). A completion whose `ctx` has gone is dropped.
#pragma once

#include <memory>
#include <string>

#include "app/ui/terminal/mesh_exec_backend.h"
#include "app/window/rpc_backends.h"

namespace velmora::window {

class IpcMeshExecBackend final : public terminal::MeshExecBackend {
 public:
  explicit IpcMeshExecBackend(WindowChannelHub& hub) : ssh_(hub) {}

  void open(bridge::MeshExecOpenRequest request, QObject* ctx,
            std::function<void(bridge::MeshSessionResult)> done) override;
  void read(int64_t sessionID, QObject* ctx, std::function<void(bridge::MeshExecReadResult)> done) override;
  void write(int64_t sessionID, std::string base64, QObject* ctx,
             std::function<void(terminal::ErrorText)> done) override;
  void resize(int64_t sessionID, int cols, int rows) override;
  void close(int64_t sessionID, QObject* ctx, std::function<void()> done) override;
  void terminate(std::string host, std::string resumeToken, QObject* ctx,
                 std::function<void(terminal::ErrorText)> done) override;

 private:
  SshIpcBackend ssh_;
};

}  // namespace velmora::window
