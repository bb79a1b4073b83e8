#include "app/ui/terminal/mesh_exec_backend.h"

#include <utility>

#include "app/util/logger.h"

namespace velmora::terminal {
namespace {

constexpr char kRpcError[] = "RPC error";

ErrorText TextOf(const halvern::Error& err) {
  if (!err) return std::nullopt;
  return err.Message();
}

}  // namespace

void HalvernMeshExecBackend::open(bridge::MeshExecOpenRequest request, QObject* ctx,
                                  std::function<void(bridge::MeshSessionResult)> done) {
  halvern_.meshExecOpen(std::move(request), ctx, [done = std::move(done)](halvern::Result<bridge::MeshSessionResult> r) {
    if (r.ok()) return done(std::move(*r));
    util::Log().Error("terminal: opening a remote shell failed: " + r.error().Message());
    bridge::MeshSessionResult failed;
    failed.error = kRpcError;
    done(std::move(failed));
  });
}

void HalvernMeshExecBackend::read(int64_t sessionID, QObject* ctx,
                                  std::function<void(bridge::MeshExecReadResult)> done) {
  halvern_.meshExecRead(sessionID, ctx, [done = std::move(done)](halvern::Result<bridge::MeshExecReadResult> r) {
    if (r.ok()) return done(std::move(*r));
    util::Log().Error("terminal: reading a remote shell failed: " + r.error().Message());
    bridge::MeshExecReadResult failed;
    failed.error = kRpcError;
    failed.status = "disconnected";
    done(std::move(failed));
  });
}

void HalvernMeshExecBackend::write(int64_t sessionID, std::string base64, QObject* ctx,
                                   std::function<void(ErrorText)> done) {
  halvern_.meshExecWrite(sessionID, std::move(base64), ctx,
                         [done = std::move(done)](halvern::Error err) { done(TextOf(err)); });
}

void HalvernMeshExecBackend::resize(int64_t sessionID, int cols, int rows) {
  halvern_.meshExecResize(sessionID, cols, rows, nullptr, [](halvern::Error) {});
}

void HalvernMeshExecBackend::close(int64_t sessionID, QObject* ctx, std::function<void()> done) {
  halvern_.meshExecClose(sessionID, ctx, [done = std::move(done)](halvern::Error) { done(); });
}

void HalvernMeshExecBackend::terminate(std::string host, std::string resumeToken, QObject* ctx,
                                       std::function<void(ErrorText)> done) {
  halvern_.meshExecTerminate(std::move(host), std::move(resumeToken), ctx,
                             [done = std::move(done)](halvern::Error err) { done(TextOf(err)); });
}

}  // namespace velmora::terminal
