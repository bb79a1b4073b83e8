// File: app/ui/files/remote_files_backend.h
//
// `RemoteFilesBackend`: what a remote-files window asks of the main window.
// Nothing fails outward: a broken channel reads as the operation's failure
// with the error "RPC error: ...". `addFileMessage` records a finished
// transfer in the main window's message store. Completions run later on the
// GUI thread; the page guards them itself.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/bridge/halvern/files_shell_records.h"
#include "app/state/messages_store.h"

namespace velmora::files {

template <typename T>
using Then = std::function<void(T)>;
using Progress = std::function<void(const bridge::SftpTransferProgress&)>;
// None on success, else the error text.
using ErrorText = std::optional<std::string>;

class RemoteFilesBackend {
 public:
  virtual ~RemoteFilesBackend() = default;
  virtual void sftpList(std::string host, std::string remotePath, Then<bridge::SftpListResult> done) = 0;
  virtual void sftpStat(std::string host, std::string remotePath, std::chrono::milliseconds limit,
                        Then<bridge::SftpStatResult> done) = 0;
  virtual void sftpDownload(std::string host, std::string localPath, Progress progress, std::string remotePath,
                            std::string transferId, Then<bridge::SftpTransferResult> done) = 0;
  virtual void sftpUpload(std::string host, std::string localPath, Progress progress, std::string remotePath,
                          std::string transferId, Then<bridge::SftpTransferResult> done) = 0;
  virtual void sftpCancel(std::string transferId, Then<bool> done) = 0;
  virtual void sftpDelete(std::string host, bool recursive, std::string remotePath, Then<ErrorText> done) = 0;
  virtual void sftpMkdir(std::string host, std::string remotePath, Then<ErrorText> done) = 0;
  virtual void sftpRename(std::string host, std::string newPath, std::string oldPath, Then<ErrorText> done) = 0;
  virtual void addFileMessage(state::FileMessage message) = 0;
};

}  // namespace velmora::files
