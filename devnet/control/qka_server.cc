/*
 * Keeps the network lock's state in memory over the store's tables and answers questions about it.
 * The state is loaded by the first call that needs it and then lives in rec_ and auth_, where a
 * set auth_ means the lock is on. Updates reach the store through StoreChonk, which the authority
 * reads and writes while mu_ is held. Setting up a lock runs InitBegin, PendingGenesis,
 * CheckGenesisSignatures and Enable in that order, though Enable also works without the earlier
 * steps. State changes go to the store before memory, so a failed write is not mistaken for a
 * finished change.
 */
#include "devnet/control/qka_server.h"

#include <algorithm>

#include "base/sprintf.h"
#include "qka/sig.h"

namespace halvern::devcontrol {
namespace {

Result<qka::AUM> DecodeStoredAUM(const std::vector<uint8_t>& b) {
  qka::AUM a;
  if (Error err = a.Unserialize(b)) return Errorf("stored update: %v", err);
  return a;
}

// One row that can't be decoded fails the whole list, so a damaged chain is reported rather than
// returned with a gap.
Result<std::vector<qka::AUM>> DecodeStoredAUMs(const std::vector<std::vector<uint8_t>>& bs) {
  std::vector<qka::AUM> out;
  out.reserve(bs.size());
  for (const auto& b : bs) {
    HV_ASSIGN_OR_RETURN(qka::AUM a, DecodeStoredAUM(b));
    out.push_back(std::move(a));
  }
  return out;
}

// Allocated once and never freed, so the reference stays valid even while other statics are
// destroyed at exit.
const Error& ErrQKANotEnabled() {
  static const Error& e = *new Error(Error::New("network lock is not enabled"));
  return e;
}

// The authority a genesis makes, over a store of its own.
Result<qka::Authority> GenesisAuthority(std::span<const uint8_t> genesis) {
  qka::AUM g;
  if (Error err = g.Unserialize(genesis)) return Errorf("reading genesis: %v", err);
  // The scratch store is local to this call and keeps a trial genesis out of the real tables.
  // Callers use the authority just to see that it was made or to check node-key signatures,
  // neither of which passes a store.
  std::shared_ptr<qka::Mem> mem = qka::ChonkMem();
  Result<qka::Authority> a = qka::Bootstrap(*mem, g, logger::Discard);
  if (!a.ok()) return Errorf("invalid genesis: %v", a.error());
  return a;
}

}  // namespace

Result<qka::AUM> StoreChonk::AUM(const qka::AUMHash& hash) {
  Result<std::vector<uint8_t>> b = store_.QKAAUM(hash.bytes());
  // The store's not-found error is translated into the one the qka package defines; other errors
  // pass through unchanged.
  if (!b.ok()) return Is(b.error(), ErrNotFound()) ? qka::ErrNotExist() : b.error();
  return DecodeStoredAUM(*b);
}

Result<std::vector<qka::AUM>> StoreChonk::ChildAUMs(const qka::AUMHash& prev) {
  HV_ASSIGN_OR_RETURN(std::vector<std::vector<uint8_t>> bs, store_.QKAChildAUMs(prev.bytes()));
  return DecodeStoredAUMs(bs);
}

Error StoreChonk::CommitVerifiedAUMs(std::span<const qka::AUM> updates) {
  std::vector<QKAAUMRecord> rows;
  rows.reserve(updates.size());
  for (const qka::AUM& a : updates) {
    QKAAUMRecord r;
    r.Hash = a.Hash().bytes();
    // An update without a parent, such as a genesis, leaves Parent unset in its row.
    if (std::optional<qka::AUMHash> p = a.Parent()) r.Parent = p->bytes();
    r.Data = a.Serialize();
    rows.push_back(std::move(r));
  }
  return store_.CommitQKAAUMs(rows);
}

Result<std::vector<qka::AUM>> StoreChonk::Heads() {
  HV_ASSIGN_OR_RETURN(std::vector<std::vector<uint8_t>> bs, store_.QKAHeadAUMs());
  return DecodeStoredAUMs(bs);
}

Result<std::optional<qka::AUMHash>> StoreChonk::LastActiveAncestor() {
  HV_ASSIGN_OR_RETURN(QKALockRecord rec, store_.QKALock());
  if (!rec.LastActiveAncestor) return std::optional<qka::AUMHash>();
  return std::optional<qka::AUMHash>(qka::AUMHash(*rec.LastActiveAncestor));
}

Error StoreChonk::SetLastActiveAncestor(const qka::AUMHash& hash) {
  // Reads the record first and changes one field, because the same record also holds Enabled and
  // the disablement secret, which a fresh record would wipe.
  HV_ASSIGN_OR_RETURN(QKALockRecord rec, store_.QKALock());
  rec.LastActiveAncestor = hash.bytes();
  return store_.SetQKALock(rec);
}

// Reads nothing from the store, so a broken lock shows up at the first call instead. The store
// must outlive this object, which keeps references to it here and in chonk_.
QKAServer::QKAServer(QKAStore& store, logger::Logf logf) : store_(store), logf_(std::move(logf)), chonk_(store) {}

// Sets loaded_ only on success, so after a store error the next call tries again. The authority is
// built in a local first, so a failed open leaves rec_ and auth_ untouched.
Error QKAServer::LoadLocked() {
  if (loaded_) return Error();
  Result<QKALockRecord> rec = store_.QKALock();
  if (!rec.ok()) {
    // A store without the lock's tables serves a corvnet without a lock.
    if (Is(rec.error(), ErrQKAUnsupported())) {
      // With rec_ and auth_ still at their defaults, later calls see a lock that was never set up.
      loaded_ = true;
      return Error();
    }
    return rec.error();
  }
  std::optional<qka::Authority> auth;
  if (rec->Enabled) {
    Result<qka::Authority> a = qka::Open(chonk_);
    if (!a.ok()) return Errorf("opening the network lock: %v", a.error());
    auth = std::move(*a);
  }
  rec_ = std::move(*rec);
  auth_ = std::move(auth);
  loaded_ = true;
  return Error();
}

// A load failure is logged and looks to the caller like a lock that was never set up. With the
// lock off, a kept disablement secret is what tells a disabled lock from one that never existed.
std::optional<corvcfg::QKAInfo> QKAServer::Info() {
  MutexLock lk(mu_);
  if (Error err = LoadLocked()) {
    logf_("network lock: %v", err);
    return std::nullopt;
  }
  if (auth_) return corvcfg::QKAInfo{.Head = auth_->Head().String(), .Disabled = false};
  if (!rec_.DisablementSecret.empty()) return corvcfg::QKAInfo{.Head = "", .Disabled = true};
  return std::nullopt;
}

Result<std::string> QKAServer::Head() {
  MutexLock lk(mu_);
  HV_RETURN_IF_ERROR(LoadLocked());
  if (!auth_) return ErrQKANotEnabled();
  return auth_->Head().String();
}

// A load failure also reads as false, so callers that must tell the two apart need Head, which
// returns the error.
bool QKAServer::Enabled() {
  MutexLock lk(mu_);
  return !LoadLocked() && auth_.has_value();
}

Error QKAServer::CheckSignature(const key::NodePublic& node_key, std::span<const uint8_t> sig) {
  MutexLock lk(mu_);
  HV_RETURN_IF_ERROR(LoadLocked());
  if (!auth_ || sig.empty()) return Error();
  return auth_->NodeKeyAuthorized(node_key, sig);
}

// Works with the lock on or off, unlike Head. It fills the genesis while on and the kept secret
// while off; if no lock was ever set up, both stay empty.
Result<corvcfg::QKABootstrapResponse> QKAServer::Bootstrap() {
  MutexLock lk(mu_);
  HV_RETURN_IF_ERROR(LoadLocked());
  corvcfg::QKABootstrapResponse r;
  if (auth_) {
    // The server never compacts: the oldest stored update is the genesis.
    r.GenesisAUM = auth_->oldestAncestor().Serialize();
  } else {
    r.DisablementSecret = rec_.DisablementSecret;
  }
  return r;
}

Result<corvcfg::QKASyncOfferResponse> QKAServer::SyncOffer(const corvcfg::QKASyncOfferRequest& req) {
  MutexLock lk(mu_);
  HV_RETURN_IF_ERROR(LoadLocked());
  if (!auth_) return ErrQKANotEnabled();
  const std::vector<std::string> anc = req.Ancestors ? *req.Ancestors : std::vector<std::string>{};
  HV_ASSIGN_OR_RETURN(qka::SyncOffer remote, qka::ToSyncOffer(req.Head, anc));
  HV_ASSIGN_OR_RETURN(qka::SyncOffer ours, auth_->SyncOffer(chonk_));
  corvcfg::QKASyncOfferResponse r;
  auto [head, ancestors] = qka::FromSyncOffer(ours);
  r.Head = std::move(head);
  r.Ancestors = std::move(ancestors);
  // Compares the two offers to find the updates we hold and the sender lacks; our own offer in the
  // reply lets the sender work out the reverse.
  Result<std::vector<qka::AUM>> missing = auth_->MissingAUMs(chonk_, remote);
  if (!missing.ok()) return Errorf("computing missing AUMs: %v", missing.error());
  std::vector<wire::Bytes> out;
  out.reserve(missing->size());
  for (const qka::AUM& a : *missing) out.push_back(a.Serialize());
  r.MissingAUMs = std::move(out);
  return r;
}

Result<corvcfg::QKASyncSendResponse> QKAServer::SyncSend(const corvcfg::QKASyncSendRequest& req, bool* changed) {
  *changed = false;
  MutexLock lk(mu_);
  HV_RETURN_IF_ERROR(LoadLocked());
  if (!auth_) return ErrQKANotEnabled();
  std::vector<qka::AUM> aums;
  // All updates are decoded before any is applied, so a malformed entry returns an error with its
  // index and leaves the chain alone.
  if (req.MissingAUMs) {
    for (size_t i = 0; i < req.MissingAUMs->size(); ++i) {
      qka::AUM a;
      if (Error err = a.Unserialize((*req.MissingAUMs)[i])) return Errorf("MissingAUMs[%d]: %v", i, err);
      aums.push_back(std::move(a));
    }
  }
  // The change is judged by the head alone. A request with no updates, or with ones that leave the
  // head in place, succeeds with changed false, and no broadcast follows.
  const qka::AUMHash before = auth_->Head();
  if (!aums.empty()) {
    if (Error err = auth_->Inform(chonk_, aums)) return Errorf("inform: %v", err);
  }
  *changed = auth_->Head() != before;
  if (*changed) logf_("network lock: head now %v", auth_->Head());
  return corvcfg::QKASyncSendResponse{.Head = auth_->Head().String()};
}

Error QKAServer::Disable(std::span<const uint8_t> secret) {
  MutexLock lk(mu_);
  HV_RETURN_IF_ERROR(LoadLocked());
  if (!auth_) return ErrQKANotEnabled();
  if (!auth_->ValidDisablement(secret)) return Error::New("incorrect disablement secret");
  // Works on a copy and saves it before touching memory, so a failed write leaves the lock on in
  // both places. The chain's rows stay in the store until the next Enable resets them.
  QKALockRecord rec = rec_;
  rec.Enabled = false;
  rec.DisablementSecret.assign(secret.begin(), secret.end());
  HV_RETURN_IF_ERROR(store_.SetQKALock(rec));
  rec_ = std::move(rec);
  auth_.reset();
  logf_("network lock: disabled");
  return Error();
}

Result<corvcfg::QKAInitBeginResponse> QKAServer::InitBegin(std::span<const uint8_t> genesis,
                                                           const std::vector<NodeRecord>& nodes) {
  MutexLock lk(mu_);
  HV_RETURN_IF_ERROR(LoadLocked());
  if (auth_) return Error::New("network lock is already enabled");
  HV_RETURN_IF_ERROR(GenesisAuthority(genesis).error());
  // Held in memory only: a restart drops it, and a later InitBegin replaces it. It is set after
  // the genesis has passed its trial, so a bad one leaves the earlier pending genesis in place.
  pending_genesis_.assign(genesis.begin(), genesis.end());
  corvcfg::QKAInitBeginResponse r;
  std::vector<corvcfg::QKASignInfo> need;
  for (const NodeRecord& n : nodes) need.push_back({.NodeID = n.ID, .NodePublic = n.NodeKey, .RotationPubkey = {}});
  r.NeedSignatures = std::move(need);
  return r;
}

Result<std::vector<uint8_t>> QKAServer::PendingGenesis() {
  MutexLock lk(mu_);
  if (pending_genesis_.empty()) return Error::New("no network-lock initialisation in progress");
  return pending_genesis_;
}

// Takes no mutex, since it works on its arguments and a scratch authority. Nodes without an entry
// in sigs are not reported: with nodes 1 and 2 and a signature for 1 alone, the check passes. The
// map comes back unchanged.
Result<std::map<corvcfg::NodeID, std::vector<uint8_t>>> QKAServer::CheckGenesisSignatures(
    std::span<const uint8_t> genesis, const std::map<corvcfg::NodeID, std::vector<uint8_t>>& sigs,
    const std::vector<NodeRecord>& nodes) {
  HV_ASSIGN_OR_RETURN(qka::Authority a, GenesisAuthority(genesis));
  for (const auto& entry : sigs) {
    const corvcfg::NodeID id = entry.first;
    const std::vector<uint8_t>& sig = entry.second;
    auto it = std::find_if(nodes.begin(), nodes.end(), [&](const NodeRecord& n) { return n.ID == id; });
    if (it == nodes.end()) return Errorf("signature for unknown node %d", id.value());
    if (Error err = a.NodeKeyAuthorized(it->NodeKey, sig)) return Errorf("signature for node %d: %v", id.value(), err);
  }
  return sigs;
}

Error QKAServer::Enable(std::span<const uint8_t> genesis) {
  qka::AUM g;
  if (Error err = g.Unserialize(genesis)) return Errorf("reading genesis: %v", err);
  // The trial run comes before the reset, so an invalid genesis can't destroy a working lock.
  HV_RETURN_IF_ERROR(GenesisAuthority(genesis).error());
  MutexLock lk(mu_);
  HV_RETURN_IF_ERROR(LoadLocked());
  // Off first, so a failure below leaves the lock off rather than half made.
  HV_RETURN_IF_ERROR(store_.ResetQKA(QKALockRecord{}));
  rec_ = QKALockRecord{};
  auth_.reset();
  pending_genesis_.clear();
  Result<qka::Authority> a = qka::Bootstrap(chonk_, g, logf_);
  if (!a.ok()) return Errorf("bootstrap: %v", a.error());
  // Read again rather than built anew, because Bootstrap works through chonk_, which can set
  // LastActiveAncestor in this same record.
  HV_ASSIGN_OR_RETURN(QKALockRecord rec, store_.QKALock());
  rec.Enabled = true;
  HV_RETURN_IF_ERROR(store_.SetQKALock(rec));
  rec_ = std::move(rec);
  auth_ = std::move(*a);
  logf_("network lock: enabled at head %v", auth_->Head());
  return Error();
}

// Decoding needs no server state and is done before taking the mutex. The node key comes from the
// signature itself, and the authority then has to accept the signature for that key.
Result<key::NodePublic> QKAServer::CheckSubmittedSignature(std::span<const uint8_t> sig) {
  qka::NodeKeySignature decoded;
  if (Error err = decoded.Unserialize(sig)) return Errorf("decoding signature: %v", err);
  key::NodePublic nk;
  if (Error err = nk.UnmarshalBinary(decoded.Pubkey)) return Errorf("signed node key: %v", err);
  MutexLock lk(mu_);
  HV_RETURN_IF_ERROR(LoadLocked());
  if (!auth_) return ErrQKANotEnabled();
  HV_RETURN_IF_ERROR(auth_->NodeKeyAuthorized(nk, sig));
  return nk;
}

Result<std::vector<std::vector<uint8_t>>> QKAServer::AffectedSigs(std::span<const uint8_t> key_id,
                                                                  const std::vector<NodeRecord>& nodes) {
  {
    // The mutex covers just the check that the lock is on; the scan below reads only the
    // arguments.
    MutexLock lk(mu_);
    HV_RETURN_IF_ERROR(LoadLocked());
    if (!auth_) return ErrQKANotEnabled();
  }
  std::vector<std::vector<uint8_t>> out;
  for (const NodeRecord& n : nodes) {
    if (n.KeySignature.empty()) continue;
    qka::NodeKeySignature s;
    // An Error is true on failure, so a stored signature that can't be decoded is skipped instead
    // of failing the whole request.
    if (s.Unserialize(n.KeySignature)) continue;
    Result<qkatype::KeyID> id = s.authorizingKeyID();
    if (id.ok() && std::ranges::equal(*id, key_id)) out.push_back(n.KeySignature);
  }
  return out;
}

}  // namespace halvern::devcontrol
