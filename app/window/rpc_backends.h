// File: app/window/rpc_backends.h
//
// What a child window's pages use in place of the engine: its remote-file
// and remote-shell requests go to the main window over the window channels
// (window_rpc.h). `MultiWindowBackend` (remote files) also receives the
// progress of its own transfers through its window's method handler.
//
// The result operations never fail outward: a channel error or a reply of
// an unexpected kind is logged and answered as the operation's failure
// result (error "RPC error: ..."). The shell's write, resize, terminate and
// close pass their error on. GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/bridge/halvern/files_shell_records.h"
#include "app/state/messages_store.h"
#include "app/window/window_registry.h"
#include "base/error.h"

namespace velmora::window {

template <typename T>
using Then = std::function<void(T)>;
// Nil on success, else the error text.
using ThenError = std::function<void(std::optional<std::string>)>;

class MultiWindowBackend {
 public:
  using Progress = std::function<void(const bridge::SftpTransferProgress&)>;

  // Installs the window's method handler.
  MultiWindowBackend(WindowChannelHub& hub, WindowRegistry& windows, int64_t window_id);
  ~MultiWindowBackend();
  MultiWindowBackend(const MultiWindowBackend&) = delete;
  MultiWindowBackend& operator=(const MultiWindowBackend&) = delete;

  void sftpList(std::string host, std::string remotePath, Then<bridge::SftpListResult> done);
  void sftpStat(std::string host, std::string remotePath, std::chrono::milliseconds limit,
                Then<bridge::SftpStatResult> done);
  void sftpDownload(std::string host, std::string localPath, Progress progress, std::string remotePath,
                    std::string transferId, Then<bridge::SftpTransferResult> done);
  void sftpUpload(std::string host, std::string localPath, Progress progress, std::string remotePath,
                  std::string transferId, Then<bridge::SftpTransferResult> done);
  void sftpCancel(std::string transferId, Then<bool> done);
  void sftpDelete(std::string host, bool recursive, std::string remotePath, ThenError done);
  void sftpMkdir(std::string host, std::string remotePath, ThenError done);
  void sftpRename(std::string host, std::string newPath, std::string oldPath, ThenError done);
  // The record as the main window stored it; on any failure the given one.
  void addFileMessage(state::FileMessage message, Then<state::FileMessage> done);

  // The transfers waiting for their reply, for tests.
  size_t tracked() const { return progress_->size(); }

 private:
  void Transfer(std::string method, channel::Map args, std::string transferId, Progress progress,
                Then<bridge::SftpTransferResult> done);
  void Outcome(std::string method, channel::Map args, ThenError done);

  WindowChannelHub& hub_;
  WindowRegistry& windows_;
  const int64_t window_id_;
  // Shared with the window's handler and the outstanding calls, which may
  // outlive the back end.
  std::shared_ptr<std::map<std::string, Progress>> progress_;
};

class SshIpcBackend {
 public:
  explicit SshIpcBackend(WindowChannelHub& hub) : hub_(hub) {}

  struct Open {
    int64_t after = 0;
    int64_t cols = 80;
    std::string displayName;
    std::string host;
    bool restore = false;
    std::optional<std::string> resumeToken;
    int64_t rows = 24;
  };
  void meshExecOpen(Open request, Then<bridge::MeshSessionResult> done);
  void meshExecRead(int64_t sessionID, Then<bridge::MeshExecReadResult> done);
  void meshExecWrite(std::string data, int64_t sessionID, Then<halvern::Error> done);
  void meshExecResize(int64_t cols, int64_t rows, int64_t sessionID, Then<halvern::Error> done);
  void meshExecTerminate(std::string host, std::string resumeToken, Then<halvern::Error> done);
  void meshExecClose(int64_t sessionID, Then<halvern::Error> done);

 private:
  void Plain(std::string method, channel::Map args, Then<halvern::Error> done);

  WindowChannelHub& hub_;
};

}  // namespace velmora::window
