// The bridge's face of its mesh services: the remote shell, remote files
// and messages delegate to their own objects, and the bridge gives them
// what they take from it (MeshServices).
#include <utility>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_internal.h"
#include "halvern/bridge/mesh_exec_client.h"
#include "halvern/bridge/mesh_exec_service.h"
#include "halvern/bridge/mesh_fs_client.h"
#include "halvern/bridge/mesh_fs_service.h"
#include "halvern/bridge/mesh_msg_service.h"

namespace halvern::bridge {

std::shared_ptr<MeshServer> Bridge::CurrentServer() {
  MutexLock l(mu_);
  return run_ ? run_->srv : nullptr;
}

MeshRun Bridge::CurrentRun() {
  MutexLock l(mu_);
  if (!run_) return {};
  return {.srv = run_->srv, .dir = run_->dir, .ipv4 = corv_ipv4_, .ipv6 = corv_ipv6_};
}

std::pair<std::string, std::string> Bridge::ExitNode() {
  MutexLock l(mu_);
  return {exit_node_id_, exit_node_lost_};
}

std::string Bridge::EngineDir() {
  Result<std::string> d = ResolveStateDir(state_dir_, opts_.user_config_dir);
  return d.ok() ? *d : "";
}

void Bridge::QueueTransfers(std::vector<SftpTransferSnapshot> transfers) {
  MutexLock l(mu_);
  queueSftpTransfersLocked(std::move(transfers));
}

std::string Bridge::meshPeerSource(const netio::Addr& remote) { return MeshPeerSource(*this, remote); }

Result<std::unique_ptr<MeshFSLink>> Bridge::meshFSDial(const Context& ctx, const std::string& host, int32_t port,
                                                       int32_t timeout_ms) {
  return mesh_files_->Dial(ctx, host, port, timeout_ms);
}

std::pair<std::string, bool> Bridge::grantDeskFileRecv(const std::string& peer_id, int32_t session_id) {
  return mesh_fs_->GrantDeskFileRecv(peer_id, session_id);
}

void Bridge::revokeDeskFileRecv(const std::string& peer_id, int32_t session_id) {
  mesh_fs_->RevokeDeskFileRecv(peer_id, session_id);
}

// ---- remote shell ----

std::string Bridge::EnableMeshExec(bool enable) { return mesh_exec_->Enable(enable); }
std::string Bridge::MeshExecStatus() { return mesh_exec_->Status(); }

std::string Bridge::MeshExecOpen(const std::string& host, int32_t cols, int32_t rows, int32_t timeout_ms,
                                 const std::string& display_name) {
  return mesh_terminals_->Open(host, cols, rows, timeout_ms, display_name);
}
std::string Bridge::MeshExecOpenV2(const std::string& options) { return mesh_terminals_->OpenV2(options); }
std::string Bridge::MeshExecWrite(int32_t session_id, const std::string& data) {
  return mesh_terminals_->Write(session_id, data);
}
std::string Bridge::MeshExecResize(int32_t session_id, int32_t cols, int32_t rows) {
  return mesh_terminals_->Resize(session_id, cols, rows);
}
std::string Bridge::MeshExecRead(int32_t session_id) { return mesh_terminals_->Read(session_id); }
std::string Bridge::MeshExecClose(int32_t session_id) { return mesh_terminals_->Close(session_id); }
std::string Bridge::MeshExecTerminate(const std::string& options) { return mesh_terminals_->Terminate(options); }
void Bridge::CloseAllMeshSessions() { mesh_terminals_->CloseAll(); }

// ---- messages ----

std::string Bridge::EnableMeshMsg(bool enable) { return mesh_msg_->Enable(enable); }
std::string Bridge::MeshMsgStatus() { return mesh_msg_->Status(); }
std::string Bridge::MeshMsgSend(const std::string& host, const std::string& payload, int32_t timeout_ms) {
  return mesh_msg_->Send(host, payload, timeout_ms);
}
std::string Bridge::MeshMsgDrain() { return mesh_msg_->Drain(); }

// ---- remote files ----

std::string Bridge::EnableMeshFS(bool enable, bool writable, const std::string& root_dir) {
  return mesh_fs_->Enable(enable, writable, root_dir);
}
std::string Bridge::MeshFSStatus() { return mesh_fs_->Status(); }
std::string Bridge::SetMeshFSWritable(bool writable) { return mesh_fs_->SetWritable(writable); }

std::string Bridge::SftpList(const std::string& host, const std::string& remote_path, int32_t port,
                             int32_t timeout_ms) {
  return mesh_files_->List(host, remote_path, port, timeout_ms);
}
std::string Bridge::SftpStat(const std::string& host, const std::string& remote_path, int32_t port,
                             int32_t timeout_ms) {
  return mesh_files_->Stat(host, remote_path, port, timeout_ms);
}
std::string Bridge::SftpMkdir(const std::string& host, const std::string& remote_path, int32_t port,
                              int32_t timeout_ms) {
  return mesh_files_->Mkdir(host, remote_path, port, timeout_ms);
}
std::string Bridge::SftpDelete(const std::string& host, const std::string& remote_path, bool recursive,
                               int32_t port, int32_t timeout_ms) {
  return mesh_files_->Delete(host, remote_path, recursive, port, timeout_ms);
}
std::string Bridge::SftpRename(const std::string& host, const std::string& old_path, const std::string& new_path,
                               int32_t port, int32_t timeout_ms) {
  return mesh_files_->Rename(host, old_path, new_path, port, timeout_ms);
}
std::string Bridge::SftpDownload(const std::string& host, const std::string& remote_path,
                                 const std::string& local_path, const std::string& transfer_id, int32_t port,
                                 int32_t timeout_ms) {
  return mesh_files_->Download(host, remote_path, local_path, transfer_id, port, timeout_ms);
}
std::string Bridge::SftpUpload(const std::string& host, const std::string& local_path, const std::string& remote_path,
                               const std::string& transfer_id, int32_t port, int32_t timeout_ms) {
  return mesh_files_->Upload(host, local_path, remote_path, transfer_id, port, timeout_ms);
}
std::string Bridge::SftpCancel(const std::string& transfer_id) { return mesh_files_->Cancel(transfer_id); }

Result<std::unique_ptr<MeshFSLink>> Bridge::MeshFSDialForTest(const std::string& host, int32_t port) {
  return meshFSDial(Background(), host, port, 0);
}
const std::shared_ptr<SftpPool>& Bridge::SftpPoolForTest() { return mesh_files_->Pool(); }

}  // namespace halvern::bridge
