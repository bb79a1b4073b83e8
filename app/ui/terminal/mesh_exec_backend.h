// File: app/ui/terminal/mesh_exec_backend.h
//
// `MeshExecBackend`: the remote-shell requests of one terminal window.
// Opens and reads never fail as such: a failed request reads as an open
// with the error "RPC error", or a read of a "disconnected" session, so the
// page treats a broken channel like a dropped link. Writes and terminations
// report their error; resizes and closes are best effort.
//
// Every completion runs later on the GUI thread, once, unless `ctx` has been
// destroyed by then.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/bridge/halvern/files_shell_records.h"
#include "app/bridge/halvern/halvern.h"

namespace velmora::terminal {

// Error text of a failed request, or none.
using ErrorText = std::optional<std::string>;

class MeshExecBackend {
 public:
  virtual ~MeshExecBackend() = default;

  virtual void open(bridge::MeshExecOpenRequest request, QObject* ctx,
                    std::function<void(bridge::MeshSessionResult)> done) = 0;
  virtual void read(int64_t sessionID, QObject* ctx, std::function<void(bridge::MeshExecReadResult)> done) = 0;
  // `base64`: the UTF-8 input, standard Base64.
  virtual void write(int64_t sessionID, std::string base64, QObject* ctx, std::function<void(ErrorText)> done) = 0;
  virtual void resize(int64_t sessionID, int cols, int rows) = 0;
  // `done` runs whether the close worked or not.
  virtual void close(int64_t sessionID, QObject* ctx, std::function<void()> done) = 0;
  virtual void terminate(std::string host, std::string resumeToken, QObject* ctx,
                         std::function<void(ErrorText)> done) = 0;
};

// The backend of a window: its engine client.
class HalvernMeshExecBackend final : public MeshExecBackend {
 public:
  explicit HalvernMeshExecBackend(bridge::Halvern& halvern) : halvern_(halvern) {}

  void open(bridge::MeshExecOpenRequest request, QObject* ctx,
            std::function<void(bridge::MeshSessionResult)> done) override;
  void read(int64_t sessionID, QObject* ctx, std::function<void(bridge::MeshExecReadResult)> done) override;
  void write(int64_t sessionID, std::string base64, QObject* ctx, std::function<void(ErrorText)> done) override;
  void resize(int64_t sessionID, int cols, int rows) override;
  void close(int64_t sessionID, QObject* ctx, std::function<void()> done) override;
  void terminate(std::string host, std::string resumeToken, QObject* ctx,
                 std::function<void(ErrorText)> done) override;

 private:
  bridge::Halvern& halvern_;
};

}  // namespace velmora::terminal
