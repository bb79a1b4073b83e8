// File: app/window/ipc_remote_files.h
//
// `IpcRemoteFilesBackend`: a remote-files window's requests, asked of the
// main window over the window channel (the child's own engine is not on
// the corvnet).
#pragma once

#include "app/ui/files/remote_files_backend.h"
#include "app/window/rpc_backends.h"

namespace velmora::window {

class IpcRemoteFilesBackend final : public files::RemoteFilesBackend {
 public:
  explicit IpcRemoteFilesBackend(MultiWindowBackend& rpc) : rpc_(rpc) {}

  void sftpList(std::string host, std::string remotePath, files::Then<bridge::SftpListResult> done) override {
    rpc_.sftpList(std::move(host), std::move(remotePath), std::move(done));
  }
  void sftpStat(std::string host, std::string remotePath, std::chrono::milliseconds limit,
                files::Then<bridge::SftpStatResult> done) override {
    rpc_.sftpStat(std::move(host), std::move(remotePath), limit, std::move(done));
  }
  void sftpDownload(std::string host, std::string localPath, files::Progress progress, std::string remotePath,
                    std::string transferId, files::Then<bridge::SftpTransferResult> done) override {
    rpc_.sftpDownload(std::move(host), std::move(localPath), std::move(progress), std::move(remotePath),
                      std::move(transferId), std::move(done));
  }
  void sftpUpload(std::string host, std::string localPath, files::Progress progress, std::string remotePath,
                  std::string transferId, files::Then<bridge::SftpTransferResult> done) override {
    rpc_.sftpUpload(std::move(host), std::move(localPath), std::move(progress), std::move(remotePath),
                    std::move(transferId), std::move(done));
  }
  void sftpCancel(std::string transferId, files::Then<bool> done) override {
    rpc_.sftpCancel(std::move(transferId), std::move(done));
  }
  void sftpDelete(std::string host, bool recursive, std::string remotePath, files::Then<files::ErrorText> done) override {
    rpc_.sftpDelete(std::move(host), recursive, std::move(remotePath), std::move(done));
  }
  void sftpMkdir(std::string host, std::string remotePath, files::Then<files::ErrorText> done) override {
    rpc_.sftpMkdir(std::move(host), std::move(remotePath), std::move(done));
  }
  void sftpRename(std::string host, std::string newPath, std::string oldPath,
                  files::Then<files::ErrorText> done) override {
    rpc_.sftpRename(std::move(host), std::move(newPath), std::move(oldPath), std::move(done));
  }
  void addFileMessage(state::FileMessage message) override {
    rpc_.addFileMessage(std::move(message), [](const state::FileMessage&) {});
  }

 private:
  MultiWindowBackend& rpc_;
};

}  // namespace velmora::window
