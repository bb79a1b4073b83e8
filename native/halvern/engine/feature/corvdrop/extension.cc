/*
 * Keeps a file manager for the current login profile and answers from it, and from the state the
 * hooks deliver, which files wait and which peers can receive. Init registers the hooks and then
 * handles the current profile itself; later profile changes replace or drop the manager. When the
 * manager reports a change, sendFileNotify wakes the callers blocked in AwaitWaitingFiles and
 * sends the incoming files to the host. Outgoing transfers are kept in a separate table and sent
 * as a full list after each update.
 */
#include "feature/corvdrop/extension.h"

#include <algorithm>

#include "base/sprintf.h"
#include "corvcfg/capability.h"
#include "net/qvdial/qvdial.h"
#include "qvd/system.h"
#include "types/wire/record.h"

namespace halvern::corvdrop {
namespace {

constexpr auto kFileTargetFields = wire::Fields(HV_WIRE_FIELD(FileTarget, Node), HV_WIRE_FIELD(FileTarget, PeerAPIURL));

}  // namespace

HV_WIRE_DEFINE(FileTarget, kFileTargetFields)

std::string capFileSharing() { return corvcfg::CapabilityName("file-sharing"); }
std::string capFileSharingTarget() { return corvcfg::CapabilityName("file-sharing-target"); }
std::string capFileSend() { return corvcfg::CapabilityName("file-send"); }

Extension::Extension(logger::Logf logf, ipnext::SafeBackend& sb)
    : logf_(logger::WithPrefix(std::move(logf), "corvdrop: ")), sb_(&sb), clock_(sb.Clock()), newFileOps_(newFileOps) {
  if (qvd::System* sys = sb.Sys()) {
    auto [store, ok] = sys->StateStore.GetOK();
    // Without a store stateStore_ stays null and is handed to the manager that way.
    if (ok) stateStore_ = store;
  }
  // The network-storage folder probe is not built: the distribution is taken
  // as empty, so there is no direct root.
}

Result<std::shared_ptr<ipnext::Extension>> Extension::newExtension(logger::Logf logf, ipnext::SafeBackend& sb) {
  // The object must be owned by a shared_ptr, because Init and onChangeProfile take
  // weak_from_this, which would otherwise be empty and turn the callbacks into no-ops.
  return std::shared_ptr<ipnext::Extension>(std::make_shared<Extension>(std::move(logf), sb));
}

Error Extension::Init(ipnext::Host& host) {
  host_ = &host;
  ipnext::Hooks& h = host.Hooks();
  // The hooks hold a weak pointer, so they don't keep the extension alive, and one that fires
  // after its end does nothing.
  std::weak_ptr<Extension> w = weak_from_this();
  h.ProfileStateChange.Add(
      [w](const ipn::LoginProfileView& p, const ipn::PrefsView& prefs, bool same) {
        if (auto e = w.lock()) e->onChangeProfile(p, prefs, same);
      },
      "corvdrop");
  h.OnSelfChange.Add(
      [w](const corvcfg::NodeView& n) {
        if (auto e = w.lock()) e->onSelfChange(n);
      },
      "corvdrop");
  h.MutateNotifyLocked.Add(
      [w](ipn::Notify& n) {
        if (auto e = w.lock()) e->setNotifyFilesWaiting(n);
      },
      "corvdrop");
  h.SetPeerStatus.Add(
      [w](ipnstate::PeerStatus& ps, const corvcfg::NodeView& node, ipnext::NodeBackend& nb) {
        if (auto e = w.lock()) e->setPeerStatus(ps, node, nb);
      },
      "corvdrop");
  h.BackendStateChange.Add(
      [w](ipn::State st) {
        if (auto e = w.lock()) e->onBackendStateChange(st);
      },
      "corvdrop");
  auto [profile, prefs] = host.Profiles().CurrentProfileState();
  // The hook only hears of later changes, so the profile already in place is handled here; false
  // for sameNode asks for a fresh manager.
  onChangeProfile(profile, prefs, false);
  return Error();
}

Error Extension::Shutdown() {
  // The temporary shared_ptr keeps the manager alive during the call. mgr_ is not cleared, so
  // manager() still returns it afterwards.
  manager::Shutdown(manager().get());
  return Error();
}

// Returns a shared copy, so a caller's manager stays valid when a profile change replaces it
// meanwhile. It is null while Corvdrop is off. Having its own lock lets onChangeProfile call this
// with mu_ held.
std::shared_ptr<manager> Extension::manager() {
  MutexLock l(mgrMu_);
  return mgr_;
}

void Extension::setManagerLocked(std::shared_ptr<corvdrop::manager> m) {
  std::shared_ptr<corvdrop::manager> old;
  {
    MutexLock l(mgrMu_);
    old = std::exchange(mgr_, std::move(m));
  }
  // The old manager is shut down after mgrMu_ is released, so manager() doesn't block on it and
  // already returns the new one.
  manager::Shutdown(old.get());
}

bool Extension::hasCapFileSharing() {
  MutexLock l(mu_);
  return capFileSharing_;
}

// Returns the folder and whether it is a direct root; an empty folder means Corvdrop stays off.
// With var root /v, user 7 and login a@b@c the result is /v/files/a-b-c-uid-7, not direct.
std::pair<std::string, bool> Extension::fileRoot(int64_t uid, const std::string& loginName) {
  if (!directFileRoot_.empty()) return {directFileRoot_, true};
  const std::string varRoot = sb_->CorvaneVarRoot();
  if (varRoot.empty()) {
    logf_("Corvdrop disabled; no state directory");
    return {"", false};
  }
  if (loginName.empty()) {
    logf_("corvdrop: no active login; can't select a target directory");
    return {"", false};
  }
  std::string login = loginName;
  std::replace(login.begin(), login.end(), '@', '-');
  return {varRoot + "/files/" + Sprintf("%s-uid-%d", login, uid), false};
}

void Extension::onChangeProfile(const ipn::LoginProfileView& profile, const ipn::PrefsView&, bool sameNode) {
  MutexLock l(mu_);
  // An invalid profile is treated like user 0: no manager and no outgoing records.
  const int64_t uid = profile.Valid() ? profile->UserProfile.ID.value() : 0;
  if (uid == 0) {
    setManagerLocked(nullptr);
    outgoingFiles_.reset();
    return;
  }
  // Keeps the running manager when the node is unchanged. If an earlier attempt left none, the
  // code goes on and tries again.
  if (sameNode && manager()) return;
  std::shared_ptr<FileOps> fops;
  bool direct = false;
  if (fileOps_) {
    fops = fileOps_;
    direct = true;
  } else {
    auto [root, d] = fileRoot(uid, profile->UserProfile.LoginName);
    if (root.empty()) {
      logf_("no Corvdrop directory configured");
      setManagerLocked(nullptr);
      return;
    }
    // Calling an empty std::function would throw, so a missing factory is handled like any other
    // failure to set up.
    if (!newFileOps_) {
      logf_("corvdrop: no FileOps installed; Corvdrop disabled");
      setManagerLocked(nullptr);
      return;
    }
    auto f = newFileOps_(root);
    if (!f.ok()) {
      logf_("corvdrop: cannot create FileOps: %v", f.error());
      setManagerLocked(nullptr);
      return;
    }
    fops = *f;
    direct = d;
  }
  // The manager is owned by this extension, so a strong pointer in its callback would form a cycle
  // that keeps both alive.
  std::weak_ptr<Extension> w = weak_from_this();
  setManagerLocked(manager::New({logf_, clock_, stateStore_, direct, fops, [w] {
                                   if (auto e = w.lock()) e->sendFileNotify();
                                 }}));
}

void Extension::onSelfChange(const corvcfg::NodeView& self) {
  MutexLock l(mu_);
  selfUID_ = self.Valid() ? self->User.value() : 0;
  capFileSharing_ = self.HasCap(corvcfg::nodecap::Cap(capFileSharing()));
}

void Extension::onBackendStateChange(ipn::State st) {
  MutexLock l(mu_);
  backendState_ = st;
}

void Extension::setNotifyFilesWaiting(ipn::Notify& n) {
  auto m = manager();
  // Only sets the field and leaves it alone otherwise. It works without mu_, using the manager's
  // own answer.
  if (m && m->HasFilesWaiting()) n.FilesWaiting = ipn::Empty{};
}

// The first check that fails decides the code, so the order matters: an offline tvOS peer gives 5,
// not 7. The guarded fields are read in one go, and mu_ is released before the node backend is
// asked.
int Extension::corvdropTargetStatus(const corvcfg::NodeView& node, ipnext::NodeBackend& nb) {
  int64_t self = 0;
  {
    MutexLock l(mu_);
    if (backendState_ != ipn::State::Running) return 3;
    if (!capFileSharing_) return 4;
    self = selfUID_;
  }
  if (!node.Valid()) return 6;
  // An unknown online state counts as offline.
  if (!node->Online || !*node->Online) return 5;
  if (node->Hostinfo.Valid() && node->Hostinfo->OS == "tvOS") return 7;
  // Nodes of the own user need no capability. A peer of another user without it gives 9 even if it
  // has a peer API.
  if (node->User.value() != self && !nb.PeerHasCap(node, corvcfg::peercap::Cap(capFileSharingTarget()))) return 9;
  if (nb.PeerHasPeerAPI(node)) return 1;
  return 8;
}

void Extension::setPeerStatus(ipnstate::PeerStatus& ps, const corvcfg::NodeView& node, ipnext::NodeBackend& nb) {
  ps.CorvdropTarget = corvdropTargetStatus(node, nb);
}

void Extension::sendFileNotify() {
  auto m = manager();
  if (!m) return;
  std::vector<ipn::PartialFile> incoming;
  {
    MutexLock l(mu_);
    // Cancelling only wakes the waiters; their entries stay in the map until each waiter erases
    // its own, so the loop never changes the map.
    for (auto& [id, cancel] : fileWaiters_) cancel();
    incoming = m->IncomingFiles();
  }
  if (!host_) return;
  ipn::Notify n;
  n.IncomingFiles = std::move(incoming);
  host_->SendNotifyAsync(n);
}

Result<std::vector<WaitingFile>> Extension::WaitingFiles() {
  auto m = manager();
  if (!m) return ErrNoCorvdrop();
  return m->WaitingFiles();
}

Result<std::vector<WaitingFile>> Extension::AwaitWaitingFiles(const Context& ctx) {
  // Waiting files, or an error from the store, win over a context that has already ended.
  auto files = WaitingFiles();
  if (!files.ok() || !files->empty()) return files;
  if (ctx.Err()) return ctx.Err();
  for (;;) {
    // A cancelled context stays cancelled, so each round needs a new one to wait on.
    auto [sig, cancel] = WithCancel(Background());
    uint64_t id;
    {
      MutexLock l(mu_);
      id = nextWaiter_++;
      fileWaiters_[id] = cancel;
    }
    // Runs on every way out of a round, by return or by the next pass, so no entry outlives its
    // wait. The erase takes mu_, and the cancel follows once it is released.
    struct unregister {
      Extension* e;
      uint64_t id;
      CancelFunc cancel;
      ~unregister() {
        {
          MutexLock l(e->mu_);
          e->fileWaiters_.erase(id);
        }
        cancel();
      }
    } u{this, id, cancel};
    // Looks again now that the waiter is registered: a file that came after the previous look but
    // before the registration woke nobody, and would be missed until the next change.
    files = WaitingFiles();
    if (!files.ok() || !files->empty()) return files;
    if (Select(Recv(ctx.Done()), Recv(sig.Done())) == 0) return ctx.Err();
    // The wake-up means that something changed, perhaps only a transfer in progress, so an empty
    // list starts another round.
    files = WaitingFiles();
    if (!files.ok() || !files->empty()) return files;
  }
}

Result<OpenedFile> Extension::OpenFile(const std::string& name) {
  auto m = manager();
  if (!m) return ErrNoCorvdrop();
  return m->OpenFile(name);
}

// Applies the capability, user and tvOS rules of corvdropTargetStatus but not its online check, so
// an offline peer is listed as long as it has a peer API address.
Result<std::vector<FileTarget>> Extension::FileTargets() {
  int64_t self = 0;
  {
    MutexLock l(mu_);
    if (backendState_ != ipn::State::Running) return Error::New("not connected to the corvnet");
    if (!capFileSharing_) return Error::New("file sharing not enabled by Corvane admin");
    self = selfUID_;
  }
  if (!host_) return std::vector<FileTarget>{};
  auto nb = host_->NodeBackend();
  if (!nb) return std::vector<FileTarget>{};
  const corvcfg::peercap::Cap targetCap(capFileSharingTarget());
  auto peers = nb->AppendMatchingPeers({}, [&](const corvcfg::NodeView& p) {
    if (p->Hostinfo.Valid() && p->Hostinfo->OS == "tvOS") return false;
    return p->User.value() == self || nb->PeerHasCap(p, targetCap);
  });
  std::vector<FileTarget> out;
  for (const auto& p : peers) {
    std::string url = nb->PeerAPIBase(p);
    if (url.empty()) continue;
    out.push_back({corvcfg::NodeView(*p.AsStruct()), std::move(url)});
  }
  std::stable_sort(out.begin(), out.end(), [](const FileTarget& a, const FileTarget& b) {
    return a.Node->Name < b.Node->Name;
  });
  return out;
}

// Merges by transfer ID: a known ID is overwritten, a new one added, and nothing is removed here.
// The message carries the whole table, not just the updates, and goes out after mu_ is released.
void Extension::updateOutgoingFiles(const std::map<std::string, ipn::OutgoingFile>& updates) {
  std::vector<ipn::OutgoingFile> all;
  {
    MutexLock l(mu_);
    if (!outgoingFiles_) outgoingFiles_ = std::make_unique<std::map<std::string, ipn::OutgoingFile>>();
    for (const auto& [id, f] : updates) (*outgoingFiles_)[id] = f;
    for (const auto& [id, f] : *outgoingFiles_) all.push_back(f);
  }
  // The map yields the records by ID, so they are put in order of start time here, with the name
  // deciding between equal times.
  std::stable_sort(all.begin(), all.end(), [](const ipn::OutgoingFile& a, const ipn::OutgoingFile& b) {
    if (!a.Started.Equal(b.Started)) return a.Started.Before(b.Started);
    return a.Name < b.Name;
  });
  if (!host_) return;
  ipn::Notify n;
  auto& list = n.OutgoingFiles.emplace();
  for (auto& f : all) list.push_back(wire::Ref<ipn::OutgoingFile>(std::move(f)));
  host_->SendNotifyAsync(n);
}

// A transport set beforehand wins over the dialer's. The result is null when there is no system or
// no dialer, so callers must check it.
std::shared_ptr<httpclient::Transport> Extension::peerAPITransport() {
  if (transport_) return transport_;
  if (qvd::System* sys = sb_->Sys()) {
    auto [d, ok] = sys->Dialer.GetOK();
    if (ok && d) return d->PeerAPIHTTPClient();
  }
  return nullptr;
}

}  // namespace halvern::corvdrop
