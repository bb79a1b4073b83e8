/*
 * Keeps a node's network-lock authority in step with the coordination server and uses it to drop
 * peers whose node keys are not properly signed. InitLocked loads a stored authority for the
 * current profile; SyncIfNeeded then bootstraps, disables or updates it as each map demands, and
 * the two filters judge peers by it. The loaded state, qka_, is guarded by the backend's lock,
 * which is released around requests, so after each one the code checks that state and profile are
 * still the same. A separate sync lock, taken first, keeps two syncs from interleaving in those
 * gaps.
 */
#include "ipn/ipnlocal/network_lock_qka.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/sprintf.h"
#include "feature/feature.h"
#include "health/health.h"
#include "ipn/ipnlocal/backend_package.h"
#include "ipn/ipnlocal/local_backend.h"
#include "net/httpclient/message.h"
#include "net/qvaddr/qvaddr.h"
#include "util/httpbody/httpbody.h"

namespace halvern::ipnlocal {
namespace {

// Covers a whole round trip, including reading the answer.
constexpr Duration kQKARequestTimeout = 60 * kSecond;
constexpr std::string_view kLockedOutText = "this node is locked out; it will not have connectivity until it is signed.";

// Returned when the profile or the loaded state changed while the backend lock was free; the
// answer then belongs to something no longer current and is discarded.
const Error& ErrQKAStateChanged() {
  static const Error& e = *new Error(Error::New("network-lock state changed during request"));
  return e;
}

// Our node key; zero when the prefs hold none.
key::NodePublic QkaNodeKeyOf(const ipn::PrefsView& prefs) {
  if (!prefs.Valid() || !prefs->Persist || prefs->Persist->PrivateNodeKey.IsZero()) return key::NodePublic();
  return prefs->Persist->PrivateNodeKey.Public();
}

// A zero hash means no authority is loaded and is sent as an empty head.
std::string QkaHeadText(const qka::AUMHash& h) { return h.IsZero() ? std::string() : h.String(); }

}  // namespace

// Bounds the number of entries, which the byte limit on the body does not do. An absent list
// counts as zero, and a count equal to its limit still passes.
Error CheckSyncOfferResponseSize(const corvcfg::QKASyncOfferResponse& r) {
  const size_t aums = r.MissingAUMs ? r.MissingAUMs->size() : 0;
  const size_t anc = r.Ancestors ? r.Ancestors->size() : 0;
  if (aums > kQKAMaxOfferAUMs || anc > kQKAMaxOfferAncestors) return Errorf("response too large: %d AUMs", aums);
  return Error();
}

ipnstate::QKAPeer qkaStateFromPeer(const corvcfg::Node& n) {
  ipnstate::QKAPeer p;
  p.Name = n.Name;
  p.ID = n.ID;
  p.StableID = n.StableID;
  p.NodeKey = n.Key;
  std::vector<netip::Addr> ips;
  if (n.Addresses) {
    for (const netip::Prefix& pfx : *n.Addresses) {
      // Keeps only single addresses in the Corvane range, so a subnet or an outside address listed
      // for the node is left out.
      if (pfx.IsSingleIP() && qvaddr::IsCorvaneIP(pfx.addr())) ips.push_back(pfx.addr());
    }
  }
  p.CorvaneIPs = std::move(ips);
  qka::NodeKeySignature sig;
  // Unserialize returns an Error, so the negation means success. Peers dropped for a bad signature
  // are described here too, and one that does not decode simply leaves the field at its default.
  if (!sig.Unserialize(n.KeySignature)) p.NodeKeySignature = ipnstate::NodeKeySig(sig);
  return p;
}

// Each key that np's signature chain has replaced is obsolete at once. The chain is also filed
// under the wrapping key of its first signature, with its length, so that obsoleteKeys can compare
// chains that started from the same key. Chains not begun by a direct signature are left out of
// that comparison.
void rotationTracker::addRotationDetails(const key::NodePublic& np, const qka::RotationDetails& d) {
  for (const key::NodePublic& k : d.PrevNodeKeys) obsolete_.insert(k);
  if (!d.InitialSig || d.InitialSig->SigKind != qka::SigKind::kDirect) return;
  byWrappingKey_[d.InitialSig->WrappingPubkey].push_back({np, d.PrevNodeKeys.size()});
}

// Keeps at most one node key per wrapping key: the one with the most rotations behind it. With
// chains of 3 and 1 previous keys, the second peer's key becomes obsolete. The lists are edited in
// place, so call this after all details have been added.
std::set<key::NodePublic> rotationTracker::obsoleteKeys() {
  for (auto& [wrapping, list] : byWrappingKey_) {
    // Keys already replaced must not compete, or an old key could tie with its successor's rival
    // and get both rejected.
    std::erase_if(list, [&](const sigRotationDetails& r) { return obsolete_.contains(r.np); });
    if (list.empty()) continue;
    std::stable_sort(list.begin(), list.end(),
                     [](const sigRotationDetails& a, const sigRotationDetails& b) { return a.numPrevKeys > b.numPrevKeys; });
    // A tie for the longest chain gives no way to tell which key is current, so the whole group is
    // rejected. With counts 2, 2 and 1, all three keys become obsolete.
    if (list.size() >= 2 && list[0].numPrevKeys == list[1].numPrevKeys) {
      logf_("at least two nodes (%s and %s) have equally valid rotation signatures with the same wrapping pubkey, "
            "rejecting",
            list[0].np, list[1].np);
      for (const auto& r : list) obsolete_.insert(r.np);
    } else {
      for (size_t i = 1; i < list.size(); ++i) obsolete_.insert(list[i].np);
    }
  }
  return obsolete_;
}

QkaNetworkLock::QkaNetworkLock(LocalBackend& b) : host_(b.networkLockHost()) {}

// Null when the backend runs another NetworkLock implementation. The pointer outlives the hold of
// mu under which it was found, so methods ending in Locked still need mu taken again.
QkaNetworkLock* QkaNetworkLock::Of(LocalBackend& b) {
  QkaNetworkLock* q = nullptr;
  b.networkLockHost().withNetworkLock([&](NetworkLock& nl) { q = dynamic_cast<QkaNetworkLock*>(&nl); });
  return q;
}

// fn is silently not run when the backend's lock is of another kind, so a caller that must know
// has to record that it ran.
void QkaNetworkLock::WithBackendLocked(LocalBackend& b, const std::function<void(QkaNetworkLock&)>& fn) {
  b.networkLockHost().withNetworkLock([&](NetworkLock& nl) {
    if (auto* q = dynamic_cast<QkaNetworkLock*>(&nl)) fn(*q);
  });
}

void QkaNetworkLock::WithLocked(const std::function<void(QkaNetworkLock&)>& fn) {
  MutexLock l(*host_.mu);
  fn(*this);
}

Error QkaNetworkLock::HealthErr() const { return host_.health->GetErr(health::kSysCorvnetLock); }

bool QkaNetworkLock::NoStateDirWarning() const { return host_.health->IsUnhealthy(noCorvnetLockStateDirWarnable()); }

// Returns a shared reference, which lets a caller hold the state across a request and later
// compare pointers to see whether it was replaced.
std::shared_ptr<QkaState> QkaNetworkLock::StateLocked() const {
  host_.mu->AssertHeld();
  return qka_;
}

// Putting in another pointer, or null, also makes a sync that is waiting on a request give up,
// because stillCurrentLocked no longer finds the state it started with.
void QkaNetworkLock::SetStateLocked(std::shared_ptr<QkaState> s) {
  host_.mu->AssertHeld();
  qka_ = std::move(s);
}

void QkaNetworkLock::SetTestHookAfterRequest(std::function<void(std::string_view path)> f) {
  MutexLock l(hookMu_);
  afterRequest_ = std::move(f);
}

// Each profile has its own directory: root "/s" and profile "p1" give "/s/qka-profiles/p1". An
// empty result means there is nowhere to store anything.
std::string QkaNetworkLock::chonkPathLocked() {
  host_.mu->AssertHeld();
  const std::string root = host_.stateRoot();
  if (root.empty()) return "";
  return root + "/qka-profiles/" + std::string(host_.currentProfileIDLocked());
}

std::string QkaNetworkLock::HeadLocked() {
  host_.mu->AssertHeld();
  return qka_ ? qka_->authority.Head().String() : std::string();
}

// Safe to repeat: a state already loaded for this profile is kept. After a profile switch the old
// state is dropped before anything can fail, so an error leaves no authority rather than another
// profile's.
Error QkaNetworkLock::InitLocked() {
  host_.mu->AssertHeld();
  const ipn::ProfileID id = host_.currentProfileIDLocked();
  if (id.empty()) {
    qka_.reset();
    return Error();
  }
  if (qka_ && qka_->profile == id) return Error();
  qka_.reset();
  const std::string dir = chonkPathLocked();
  if (dir.empty()) {
    host_.logf("cannot fetch existing QKA state; no state directory for corvnet-lock");
    return Error();
  }
  struct stat st;
  // A directory that cannot be found means this profile has no stored lock, which is not an error;
  // SyncIfNeeded will bootstrap if a map asks for one.
  if (::stat(dir.c_str(), &st) != 0) return Error();
  Result<std::shared_ptr<qka::FS>> chonk = qka::ChonkDir(dir, host_.clock);
  if (!chonk.ok()) return Errorf("opening corvchonk: %v", chonk.error());
  Result<qka::Authority> auth = qka::Open(**chonk);
  if (!auth.ok()) return Errorf("initializing qka: %v", auth.error());
  qka_ = std::make_shared<QkaState>(QkaState{id, std::move(*auth), *chonk, std::nullopt});
  host_.logf("qka initialized at head %s", qka_->authority.Head().String());
  return Error();
}

// Both tests are needed. During a first bootstrap the state is null before and after, so only the
// profile shows a switch; within one profile, only the pointer shows that the lock was disabled or
// reloaded.
Error QkaNetworkLock::stillCurrentLocked(const std::shared_ptr<QkaState>& was, const ipn::ProfileID& profile) {
  host_.mu->AssertHeld();
  if (qka_ != was || host_.currentProfileIDLocked() != profile) return ErrQKAStateChanged();
  return Error();
}

Error QkaNetworkLock::SyncIfNeeded(const netmap::NetworkMap& nm, const ipn::PrefsView& prefs) {
  // Held for the whole call. The backend's lock is dropped around requests, so it alone could not
  // stop a second sync from starting halfway through this one.
  MutexLock sync(qkaSyncLock_);
  MutexLock l(*host_.mu);
  bool isEnabled = qka_ != nullptr;
  const bool wantEnabled = nm.QKAEnabled;
  if (isEnabled || wantEnabled) {
    host_.logf("qkaSyncIfNeeded: isEnabled=%t, wantEnabled=%t, nodeHead=%v, netmapHead=%v", isEnabled, wantEnabled,
             isEnabled ? qka_->authority.Head().String() : std::string("<not-enabled>"), nm.QKAHead);
  }
  const key::NodePublic nk = QkaNodeKeyOf(prefs);
  if (nk.IsZero()) return Error::New("qkaSyncIfNeeded: no node key in prefs");

  bool forceSync = false;
  // The map and the loaded state disagree on whether the lock is on. The same bootstrap request
  // serves both directions: it brings the genesis for switching on or the secret for switching
  // off.
  if (isEnabled != wantEnabled) {
    const std::shared_ptr<QkaState> was = qka_;
    const ipn::ProfileID profile = host_.currentProfileIDLocked();
    const qka::AUMHash head = was ? was->authority.Head() : qka::AUMHash();
    // Released by hand inside l's scope, so it has to be taken back before any return; l's
    // destructor unlocks it once more.
    host_.mu->unlock();
    Result<corvcfg::QKABootstrapResponse> bs = qkaFetchBootstrap(nk, head);
    host_.mu->lock();
    if (!bs.ok()) return Errorf("fetching bootstrap: %w", bs.error());
    HV_RETURN_IF_ERROR(stillCurrentLocked(was, profile));
    if (wantEnabled) {
      const persist::Persist* p = prefs.Valid() && prefs->Persist ? &*prefs->Persist : nullptr;
      if (Error err = qkaBootstrapFromGenesisLocked(bs->GenesisAUM, p)) return Errorf("bootstrap: %w", err);
      isEnabled = true;
      // A new authority knows only its genesis, so it fetches the later updates without a
      // comparison of heads.
      forceSync = true;
    } else if (Error err = qkaApplyDisablementLocked(bs->DisablementSecret)) {
      // A secret that does not check out, or a store that cannot be deleted, must not switch
      // enforcement off. This is logged rather than returned, and isEnabled stays true, so the
      // sync below may still run.
      host_.logf("Disablement failed, leaving QKA enabled. Error: %v", err);
    } else {
      // With the lock gone, an earlier locked-out message no longer applies.
      host_.health->SetErr(health::kSysCorvnetLock, Error());
      isEnabled = false;
    }
  }
  if (isEnabled && (forceSync || qka_->authority.Head() != nm.QKAHead)) {
    // A failed sync does not undo a bootstrap. The next call finds the lock enabled and tries
    // again if the heads still differ.
    if (Error err = qkaSyncLocked(nk)) return Errorf("qka sync: %w", err);
    if (Error err = qka_->authority.Compact(*qka_->storage, qka::CompactionDefaults())) {
      return Errorf("qka compact: %w", err);
    }
  }
  return Error();
}

// Releases and retakes mu around the requests; the analysis cannot follow
// a lock the caller holds being released and taken back.
Error QkaNetworkLock::qkaSyncLocked(const key::NodePublic& nk) HV_NO_THREAD_SAFETY_ANALYSIS {
  host_.mu->AssertHeld();
  // Kept as a local reference because qka_ may be replaced or cleared while mu is free; the checks
  // after each request compare against it.
  const std::shared_ptr<QkaState> st = qka_;
  const ipn::ProfileID profile = st->profile;
  Result<qka::SyncOffer> ours = st->authority.SyncOffer(*st->storage);
  if (!ours.ok()) return Errorf("offer: %w", ours.error());

  host_.mu->unlock();
  Result<corvcfg::QKASyncOfferResponse> resp = qkaDoSyncOffer(nk, *ours);
  host_.mu->lock();
  if (!resp.ok()) return Errorf("offer RPC: %w", resp.error());
  HV_RETURN_IF_ERROR(stillCurrentLocked(st, profile));

  const std::vector<std::string> anc = resp->Ancestors ? *resp->Ancestors : std::vector<std::string>{};
  Result<qka::SyncOffer> theirs = qka::ToSyncOffer(resp->Head, anc);
  if (!theirs.ok()) return Errorf("control offer: %v", theirs.error());
  // Equal heads mean equal histories, so there is nothing to apply or send.
  if (theirs->Head == ours->Head) return Error();

  // Worked out before the server's updates are applied, from the same authority that made our
  // offer.
  Result<std::vector<qka::AUM>> sendAUMs = st->authority.MissingAUMs(*st->storage, *theirs);
  if (!sendAUMs.ok()) return Errorf("computing missing AUMs: %w", sendAUMs.error());

  if (resp->MissingAUMs && !resp->MissingAUMs->empty()) {
    // Everything is decoded before anything is applied, so one malformed entry leaves the
    // authority untouched.
    std::vector<qka::AUM> toApply;
    toApply.reserve(resp->MissingAUMs->size());
    for (size_t i = 0; i < resp->MissingAUMs->size(); ++i) {
      qka::AUM a;
      if (Error err = a.Unserialize((*resp->MissingAUMs)[i])) return Errorf("MissingAUMs[%d]: %v", i, err);
      toApply.push_back(std::move(a));
    }
    Result<qka::Authority> next = st->authority.InformIdempotent(*st->storage, toApply);
    if (!next.ok()) return Errorf("inform failed: %v", next.error());
    // Replaced inside the same state object. The pointer stays the same, so the check after the
    // next request does not mistake our own progress for a change by someone else.
    st->authority = std::move(*next);
  }

  const qka::AUMHash head = st->authority.Head();
  // Sent even when sendAUMs is empty, since the request also tells the server which head we have
  // reached.
  host_.mu->unlock();
  Result<corvcfg::QKASyncSendResponse> sent = qkaDoSyncSend(*sendAUMs, false, nk, head);
  host_.mu->lock();
  if (!sent.ok()) return Errorf("send RPC: %v", sent.error());
  HV_RETURN_IF_ERROR(stillCurrentLocked(st, profile));
  qka::AUMHash remote;
  if (Error err = remote.UnmarshalText(sent->Head)) return Errorf("head unmarshal: %v", err);
  // A remaining difference is only logged; the next map whose head differs from ours starts
  // another sync.
  if (remote != head) {
    host_.logf("QKA desync: expected consensus after sync but our head is %v and the control plane's is %v", head, remote);
  }
  return Error();
}

// Needs a loaded state. The order matters: the secret is checked first, the store deleted next and
// the state dropped last, so a failure at either step leaves the lock enforced.
Error QkaNetworkLock::qkaApplyDisablementLocked(std::span<const uint8_t> secret) {
  host_.mu->AssertHeld();
  if (!qka_->authority.ValidDisablement(secret)) return Error::New("incorrect disablement secret");
  HV_RETURN_IF_ERROR(qka_->storage->RemoveAll());
  qka_.reset();
  return Error();
}

Error QkaNetworkLock::qkaBootstrapFromGenesisLocked(std::span<const uint8_t> genesis, const persist::Persist* p) {
  host_.mu->AssertHeld();
  qka::AUM g;
  if (Error err = g.Unserialize(genesis)) return Errorf("reading genesis: %v", err);
  // Refuses a lock that was disabled locally by force. Only this check needs the state inside the
  // genesis, so a missing one is an error only when the list has entries.
  if (p && p->DisallowedQKAStateIDs && !p->DisallowedQKAStateIDs->empty()) {
    if (!g.State) return Error::New("invalid genesis: missing State");
    // The same "ID1:ID2" text that CorvnetLockForceLocalDisable stores; a change to one format
    // must be made in both.
    const std::string id = Sprintf("%d:%d", g.State->StateID1, g.State->StateID2);
    for (const std::string& d : *p->DisallowedQKAStateIDs) {
      if (d == id) return Errorf("QKA with stateID of %q is disallowed on this node", id);
    }
  }
  std::shared_ptr<qka::CompactableChonk> storage;
  const std::string dir = chonkPathLocked();
  if (!dir.empty()) {
    // Only this one level is created here: for "/s/qka-profiles/p1" it is "/s/qka-profiles", so
    // the state root itself must already exist. A directory left from before is fine.
    const std::string parent = dir.substr(0, dir.rfind('/'));
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
      return Errorf("chonk: mkdir %s: %s", parent, std::strerror(errno));
    }
    Result<std::shared_ptr<qka::FS>> fs = qka::ChonkDir(dir, host_.clock);
    if (!fs.ok()) return Errorf("chonk: %v", fs.error());
    storage = *fs;
  } else {
    // Without a state directory the lock still works, but its state is lost when the process ends,
    // so a health warning is raised.
    host_.health->SetUnhealthy(noCorvnetLockStateDirWarnable(), {});
    host_.logf("corvnet-lock using in-memory storage; no state directory");
    storage = qka::ChonkMem();
  }
  Result<qka::Authority> auth = qka::Bootstrap(*storage, g, host_.logf);
  if (!auth.ok()) return Errorf("qka bootstrap: %v", auth.error());
  // Assigned only after every step has succeeded, so a failed bootstrap leaves no half-built state
  // behind.
  qka_ = std::make_shared<QkaState>(QkaState{host_.currentProfileIDLocked(), std::move(*auth), storage, std::nullopt});
  return Error();
}

// ---- requests ----

Result<std::string> QkaNetworkLock::roundTrip(std::string_view path, std::string body, int64_t limit, bool check_ctx) {
  auto [tctx, cancel] = WithTimeout(host_.ctx, kQKARequestTimeout);
  // Cancels the timeout on every return. That has to wait until the answer has been read, because
  // the body is read under the same context.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } on_return{cancel};
  Context ctx = limit != kQKADefaultResponseLimit ? httpbody::WithMaxSize(tctx, limit) : tctx;
  if (check_ctx) {
    if (Error err = ctx.Err()) return Errorf("ctx: %w", err);
  }
  // The host name is a placeholder: the request travels over the backend's Noise channel, and the
  // path selects the operation.
  Result<httpclient::Request> req = httpclient::NewRequest(ctx, "GET", "https://unused" + std::string(path));
  if (!req.ok()) return Errorf("req: %w", req.error());
  req->header.Set("Content-Type", "application/json");
  // Read before the next line moves body away.
  req->content_length = static_cast<int64_t>(body.size());
  req->body = httpclient::StringBody(std::move(body));
  Result<httpclient::Response> resp = host_.doNoiseRequest(std::move(*req));
  Result<std::string> answer = resp.ok() ? readAnswer(*resp, limit) : Errorf("resp: %w", resp.error());
  {
    // Runs after failed requests too, while the caller has not yet retaken the backend's lock. A
    // test can change the state in exactly this gap to exercise stillCurrentLocked.
    MutexLock l(hookMu_);
    if (afterRequest_) afterRequest_(path);
  }
  return answer;
}

Result<std::string> QkaNetworkLock::readAnswer(httpclient::Response& resp, int64_t limit) {
  std::shared_ptr<httpapi::Body> rb(std::move(resp.body));
  httpbody::LimitSizeTo(rb, limit);
  // The server's text goes into the error; if it cannot be read, the status code is reported
  // alone.
  if (resp.status_code != 200) {
    Result<std::string> text = httpclient::ReadAll(*rb, static_cast<size_t>(limit));
    return Errorf("request returned (%d): %s", resp.status_code, text.ok() ? *text : std::string());
  }
  // One byte more than LimitSizeTo allows, so an oversized body meets that limit first instead of
  // being cut off here. A limit of 100 asks for up to 101 bytes.
  Result<std::string> text = httpclient::ReadAll(*rb, static_cast<size_t>(limit) + 1);
  if (!text.ok()) return Errorf("decoding JSON: %w", text.error());
  return text;
}

Result<corvcfg::QKABootstrapResponse> QkaNetworkLock::qkaFetchBootstrap(const key::NodePublic& nk,
                                                                        const qka::AUMHash& head) {
  corvcfg::QKABootstrapRequest req;
  req.Version = corvcfg::ProtocolCapabilityVersion;
  req.NodeKey = nk;
  req.Head = QkaHeadText(head);
  return Request<corvcfg::QKABootstrapResponse>("/machine/qka/bootstrap", req, kQKADefaultResponseLimit, true);
}

Result<corvcfg::QKASyncOfferResponse> QkaNetworkLock::qkaDoSyncOffer(const key::NodePublic& nk,
                                                                     const qka::SyncOffer& offer) {
  corvcfg::QKASyncOfferRequest req;
  req.Version = corvcfg::ProtocolCapabilityVersion;
  req.NodeKey = nk;
  auto [head, ancestors] = qka::FromSyncOffer(offer);
  req.Head = std::move(head);
  req.Ancestors = std::move(ancestors);
  HV_ASSIGN_OR_RETURN(corvcfg::QKASyncOfferResponse r,
                      Request<corvcfg::QKASyncOfferResponse>("/machine/qka/sync/offer", req, kQKALargeResponseLimit));
  // Checked before the sync decodes any entry.
  HV_RETURN_IF_ERROR(CheckSyncOfferResponseSize(r));
  return r;
}

Result<corvcfg::QKASyncSendResponse> QkaNetworkLock::qkaDoSyncSend(std::span<const qka::AUM> aums, bool interactive,
                                                                   const key::NodePublic& nk,
                                                                   const qka::AUMHash& head) {
  corvcfg::QKASyncSendRequest req;
  req.Version = corvcfg::ProtocolCapabilityVersion;
  req.NodeKey = nk;
  req.Head = head.String();
  std::vector<wire::Bytes> out;
  out.reserve(aums.size());
  for (const qka::AUM& a : aums) out.push_back(a.Serialize());
  req.MissingAUMs = std::move(out);
  req.Interactive = interactive;
  return Request<corvcfg::QKASyncSendResponse>("/machine/qka/sync/send", req);
}

Result<corvcfg::QKADisableResponse> QkaNetworkLock::qkaDoDisablement(std::span<const uint8_t> secret,
                                                                     const key::NodePublic& nk,
                                                                     const qka::AUMHash& head) {
  corvcfg::QKADisableRequest req;
  req.Version = corvcfg::ProtocolCapabilityVersion;
  req.NodeKey = nk;
  req.Head = head.String();
  req.DisablementSecret.assign(secret.begin(), secret.end());
  return Request<corvcfg::QKADisableResponse>("/machine/qka/disable", req);
}

// ---- filters ----

void QkaNetworkLock::FilterNetmapLocked(netmap::NetworkMap& nm) {
  host_.mu->AssertHeld();
  // With no lock in force the peers pass unfiltered and an old locked-out message is cleared.
  if (!qka_) {
    host_.health->SetErr(health::kSysCorvnetLock, Error());
    return;
  }
  const qka::Authority& auth = qka_->authority;
  rotationTracker tracker(host_.logf);
  std::set<size_t> drop;
  const std::vector<corvcfg::NodeView> peers = nm.Peers ? *nm.Peers : std::vector<corvcfg::NodeView>{};
  for (size_t i = 0; i < peers.size(); ++i) {
    const corvcfg::Node& p = *peers[i];
    // These peers are allowed without a signature, so they are never dropped for lacking one.
    if (p.UnsignedPeerAPIOnly) continue;
    if (p.KeySignature.empty()) {
      host_.logf("Corvnet lock is dropping peer %v(%v) due to missing signature", p.ID, p.StableID);
      drop.insert(i);
      continue;
    }
    const std::vector<uint8_t> sig = p.KeySignature;
    Result<std::optional<qka::RotationDetails>> d = auth.NodeKeyAuthorizedWithDetails(p.Key, sig);
    if (!d.ok()) {
      host_.logf("Corvnet lock is dropping peer %v(%v) due to failed signature check: %v", p.ID, p.StableID, d.error());
      drop.insert(i);
      continue;
    }
    // Only signatures that passed the check count here, so a rejected peer cannot make another
    // peer's key obsolete.
    if (*d) tracker.addRotationDetails(p.Key, **d);
  }
  // Needs the details of all peers, as a later peer may have replaced the key of an earlier one.
  // That is why dropping waits for a second pass.
  const std::set<key::NodePublic> obsolete = tracker.obsoleteKeys();
  std::optional<std::map<corvcfg::NodeID, ipnstate::QKAPeer>> filtered;
  if (!drop.empty() || !obsolete.empty()) {
    filtered.emplace();
    std::vector<corvcfg::NodeView> keep;
    for (size_t i = 0; i < peers.size(); ++i) {
      const corvcfg::Node& p = *peers[i];
      const bool isObsolete = obsolete.contains(p.Key);
      if (!drop.contains(i) && !isObsolete) {
        keep.push_back(peers[i]);
        continue;
      }
      if (isObsolete) host_.logf("Corvnet lock is dropping peer %v(%v) due to key rotation", p.ID, p.StableID);
      (*filtered)[p.ID] = qkaStateFromPeer(p);
    }
    nm.Peers = std::move(keep);
  }
  // Overwritten with each full map, also with no value when nobody was dropped, so entries from an
  // earlier map do not linger.
  qka_->filtered = std::move(filtered);

  // Our own missing authorization changes nothing in the map; it only shows as a health error,
  // which the line at the end clears once the key is signed.
  if (nm.SelfNode.Valid()) {
    const std::vector<uint8_t> sig = nm.SelfNode->KeySignature;
    if (Error err = auth.NodeKeyAuthorized(nm.SelfNode->Key, sig)) {
      host_.health->SetErr(health::kSysCorvnetLock, Error::New(std::string(kLockedOutText)));
      return;
    }
  }
  host_.health->SetErr(health::kSysCorvnetLock, Error());
}

// Applies the signature check to peers that arrive between full maps. Obsolete rotated keys are
// not looked for here, as that takes a comparison across the whole peer list.
std::vector<netmap::NodeMutation> QkaNetworkLock::FilterDeltaMutsLocked(std::vector<netmap::NodeMutation> muts) {
  host_.mu->AssertHeld();
  if (!qka_) return muts;
  for (netmap::NodeMutation& m : muts) {
    if (const auto* r = m.As<netmap::NodeMutationRemove>()) {
      // A peer that has left the network should no longer be listed as filtered.
      if (qka_->filtered) qka_->filtered->erase(r->ID);
      continue;
    }
    const auto* u = m.As<netmap::NodeMutationUpsert>();
    if (!u || !u->Node.Valid() || u->Node->UnsignedPeerAPIOnly) continue;
    const corvcfg::Node& n = *u->Node;
    std::string reason;
    if (n.KeySignature.empty()) {
      reason = "missing signature";
    } else {
      const std::vector<uint8_t> sig = n.KeySignature;
      if (Error err = qka_->authority.NodeKeyAuthorized(n.Key, sig)) reason = Sprintf("failed signature check: %v", err);
    }
    if (reason.empty()) continue;
    host_.logf("Corvnet lock is dropping delta-upserted peer %v(%v) due to %v", n.ID, n.StableID, reason);
    if (!qka_->filtered) qka_->filtered.emplace();
    (*qka_->filtered)[n.ID] = qkaStateFromPeer(n);
    // Turned into a removal rather than left out: the peer may already be present with an earlier,
    // valid key, and it must not stay once its new one is refused.
    m = netmap::NodeMutation(netmap::NodeMutationRemove{n.ID});
  }
  return muts;
}

void RegisterNetworkLock() {
  static std::once_flag once;
  // Repeated calls are harmless, since the hook is set at most once. If Register answers false the
  // hook stays unset, and the backend falls back to NoNetworkLock.
  std::call_once(once, [] {
    if (!feature::Register("corvnet-lock")) return;
    HookNewNetworkLock().Set([](LocalBackend& b) { return std::make_unique<QkaNetworkLock>(b); }, "corvnet-lock");
  });
}

}  // namespace halvern::ipnlocal
