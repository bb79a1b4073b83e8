// File: halvern/bridge/mesh_fs_client.h
//
// `MeshFSClient`: another device's remote files through pooled SFTP
// sessions. A port of 0 or less means 41643, a timeout of 0 or less 15 s.
// Each call answers a document; transfers report progress as
// "sftpTransfers" documents.
//
//   MeshFSClient files(services);
//   std::string doc = files.List("nodeb", "~", 0, 0);
//
// The pool and the transfer registry keep their own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "halvern/bridge/mesh_fs.h"
#include "halvern/bridge/mesh_services.h"
#include "halvern/bridge/sftp_pool.h"
#include "halvern/bridge/sftp_transfers.h"
#include "runtime/context.h"

namespace halvern::bridge {

class MeshFSClient {
 public:
  // services outlives the client.
  explicit MeshFSClient(MeshServices& services);
  MeshFSClient(const MeshFSClient&) = delete;
  MeshFSClient& operator=(const MeshFSClient&) = delete;

  // An unpooled connection: the caller closes what it returns.
  Result<std::unique_ptr<MeshFSLink>> Dial(const Context& ctx, const std::string& host, int32_t port,
                                           int32_t timeout_ms);

  std::string List(const std::string& host, const std::string& remote_path, int32_t port, int32_t timeout_ms);
  std::string Stat(const std::string& host, const std::string& remote_path, int32_t port, int32_t timeout_ms);
  std::string Mkdir(const std::string& host, const std::string& remote_path, int32_t port, int32_t timeout_ms);
  std::string Delete(const std::string& host, const std::string& remote_path, bool recursive, int32_t port,
                     int32_t timeout_ms);
  std::string Rename(const std::string& host, const std::string& old_path, const std::string& new_path,
                     int32_t port, int32_t timeout_ms);
  std::string Download(const std::string& host, const std::string& remote_path, const std::string& local_path,
                       const std::string& transfer_id, int32_t port, int32_t timeout_ms);
  std::string Upload(const std::string& host, const std::string& local_path, const std::string& remote_path,
                     const std::string& transfer_id, int32_t port, int32_t timeout_ms);
  std::string Cancel(const std::string& transfer_id) { return transfers_.Cancel(transfer_id); }

  const std::shared_ptr<SftpPool>& Pool() const { return pool_; }

 private:
  Result<SftpLease> take(const std::string& host, int32_t port, int32_t timeout_ms);

  MeshServices& services_;
  const std::shared_ptr<SftpPool> pool_;
  SftpTransfers transfers_;
};

}  // namespace halvern::bridge
