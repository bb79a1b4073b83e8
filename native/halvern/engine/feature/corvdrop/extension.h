// File: feature/corvdrop/extension.h
//
// The Corvdrop backend extension: the file root and receive store of the
// current login profile, the peers that can receive files, and the
// notifications of waiting, incoming and outgoing files.
//
// Locks: hooks run under the backend's lock, so the backend's lock comes
// before mu_, and nothing calls the backend while mu_ is held (notifications
// go out through SendNotifyAsync). mgrMu_ only guards the pointer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "corvcfg/node.h"
#include "feature/corvdrop/manager.h"
#include "ipn/ipnext/ipnext.h"
#include "ipn/notify.h"
#include "net/httpclient/transport.h"
#include "runtime/context.h"
#include "types/wire/codec.h"

namespace halvern::corvdrop {

struct FileTarget {
  corvcfg::NodeView Node;
  std::string PeerAPIURL;
};
HV_WIRE_DECLARE(FileTarget);

// The node capability that enables Corvdrop, and the peer capabilities of
// targets of other users and of senders.
std::string capFileSharing();
std::string capFileSharingTarget();
std::string capFileSend();

// Makes the file operations for a root; replaceable in tests.
using FileOpsFactory = std::function<Result<std::shared_ptr<FileOps>>(const std::string& rootDir)>;

class Extension final : public ipnext::Extension, public std::enable_shared_from_this<Extension> {
 public:
  // The constructor registered with the extension host.
  static Result<std::shared_ptr<ipnext::Extension>> newExtension(logger::Logf logf, ipnext::SafeBackend& sb);

  Error Init(ipnext::Host& host) override;
  std::string Name() const override { return "corvdrop"; }
  Error Shutdown() override;

  std::shared_ptr<corvdrop::manager> manager();
  qvtime::Clock& Clock() { return *clock_; }
  bool hasCapFileSharing();

  Result<std::vector<WaitingFile>> WaitingFiles();
  Result<std::vector<WaitingFile>> AwaitWaitingFiles(const Context& ctx);
  Result<OpenedFile> OpenFile(const std::string& name);
  Result<std::vector<FileTarget>> FileTargets();
  void updateOutgoingFiles(const std::map<std::string, ipn::OutgoingFile>& updates);
  // The peer API client of the dialer, with which files are pushed.
  std::shared_ptr<httpclient::Transport> peerAPITransport();
  const logger::Logf& logf() const { return logf_; }

  // Hooks.
  void onChangeProfile(const ipn::LoginProfileView& profile, const ipn::PrefsView& prefs, bool sameNode);
  void onSelfChange(const corvcfg::NodeView& self);
  void setNotifyFilesWaiting(ipn::Notify& n);
  void setPeerStatus(ipnstate::PeerStatus& ps, const corvcfg::NodeView& node, ipnext::NodeBackend& nb);
  void onBackendStateChange(ipn::State st);
  int corvdropTargetStatus(const corvcfg::NodeView& node, ipnext::NodeBackend& nb);

  // For tests and platforms that set them before Init.
  void setFileOpsFactory(FileOpsFactory f) { newFileOps_ = std::move(f); }
  void setPeerAPITransport(std::shared_ptr<httpclient::Transport> t) { transport_ = std::move(t); }

  Extension(logger::Logf logf, ipnext::SafeBackend& sb);

 private:
  void sendFileNotify();
  void setManagerLocked(std::shared_ptr<corvdrop::manager> m) HV_REQUIRES(mu_);
  std::pair<std::string, bool> fileRoot(int64_t uid, const std::string& loginName);

  logger::Logf logf_;
  ipnext::SafeBackend* sb_;
  std::shared_ptr<qvtime::Clock> clock_;
  std::shared_ptr<ipn::StateStore> stateStore_;
  ipnext::Host* host_ = nullptr;
  std::string directFileRoot_;
  std::shared_ptr<FileOps> fileOps_;
  FileOpsFactory newFileOps_;
  std::shared_ptr<httpclient::Transport> transport_;

  Mutex mu_;
  ipn::State backendState_ HV_GUARDED_BY(mu_) = ipn::State::NoState;
  int64_t selfUID_ HV_GUARDED_BY(mu_) = 0;
  bool capFileSharing_ HV_GUARDED_BY(mu_) = false;
  uint64_t nextWaiter_ HV_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, CancelFunc> fileWaiters_ HV_GUARDED_BY(mu_);
  std::unique_ptr<std::map<std::string, ipn::OutgoingFile>> outgoingFiles_ HV_GUARDED_BY(mu_);

  Mutex mgrMu_;
  std::shared_ptr<corvdrop::manager> mgr_ HV_GUARDED_BY(mgrMu_);
};

// Registers the feature, the extension, the peer API route and the local
// API routes; call once at start-up.
void Register();

}  // namespace halvern::corvdrop
