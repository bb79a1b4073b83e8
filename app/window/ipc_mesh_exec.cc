#include "app/window/ipc_mesh_exec.h"

#include <QPointer>

#include <optional>
#include <utility>

namespace velmora::window {
namespace {

// `done` behind a guard on ctx (none: unguarded).
template <typename T>
Then<T> Guarded(QObject* ctx, std::function<void(T)> done) {
  return [guard = QPointer<QObject>(ctx), guarded = ctx != nullptr, done = std::move(done)](T value) {
    if (guarded && guard.isNull()) return;
    done(std::move(value));
  };
}

Then<halvern::Error> AsText(QObject* ctx, std::function<void(terminal::ErrorText)> done) {
  return Guarded<halvern::Error>(ctx, [done = std::move(done)](halvern::Error err) {
    done(err ? terminal::ErrorText(err.Message()) : std::nullopt);
  });
}

}  // namespace

void IpcMeshExecBackend::open(bridge::MeshExecOpenRequest request, QObject* ctx,
                              std::function<void(bridge::MeshSessionResult)> done) {
  SshIpcBackend::Open open;
  open.after = request.after;
  open.cols = request.cols;
  open.rows = request.rows;
  open.displayName = std::move(request.displayName);
  open.host = std::move(request.host);
  open.restore = request.restore;
  if (!request.resumeToken.empty()) open.resumeToken = std::move(request.resumeToken);
  ssh_.meshExecOpen(std::move(open), Guarded(ctx, std::move(done)));
}

void IpcMeshExecBackend::read(int64_t sessionID, QObject* ctx, std::function<void(bridge::MeshExecReadResult)> done) {
  ssh_.meshExecRead(sessionID, Guarded(ctx, std::move(done)));
}

void IpcMeshExecBackend::write(int64_t sessionID, std::string base64, QObject* ctx,
                               std::function<void(terminal::ErrorText)> done) {
  ssh_.meshExecWrite(std::move(base64), sessionID, AsText(ctx, std::move(done)));
}

void IpcMeshExecBackend::resize(int64_t sessionID, int cols, int rows) {
  ssh_.meshExecResize(cols, rows, sessionID, [](halvern::Error) {});
}

void IpcMeshExecBackend::close(int64_t sessionID, QObject* ctx, std::function<void()> done) {
  ssh_.meshExecClose(sessionID, Guarded<halvern::Error>(ctx, [done = std::move(done)](halvern::Error) { done(); }));
}

void IpcMeshExecBackend::terminate(std::string host, std::string resumeToken, QObject* ctx,
                                   std::function<void(terminal::ErrorText)> done) {
  ssh_.meshExecTerminate(std::move(host), std::move(resumeToken), AsText(ctx, std::move(done)));
}

}  // namespace velmora::window
