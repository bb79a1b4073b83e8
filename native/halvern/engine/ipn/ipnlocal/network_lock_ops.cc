// The network-lock operations the local API offers. Each reads what it
// needs under mu_ and releases it around its request to the coordination
// server; none of them changes the loaded authority except the forced local
// disable: accepted changes come back through the next map's sync.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/hex.h"
#include "base/sprintf.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/network_lock_qka.h"
#include "qka/signer.h"
#include "types/key/util.h"

namespace halvern::ipnlocal {
namespace {

// Allocated once and never deleted, so the reference stays valid even during static destruction at
// exit. Each operation below returns this error when it needs an authority and none is loaded.
const Error& errCorvnetLockNotActive() {
  static const Error& e = *new Error(Error::New("corvnet-lock is not active"));
  return e;
}

const Error& errMissingNetmap() {
  static const Error& e = *new Error(Error::New("missing netmap: verify that you are logged in"));
  return e;
}

constexpr std::string_view kNoNodeKey = "no node-key: is corvane logged in?";

// What the operations read from the current prefs.
struct LockKeys {
  key::NodePublic node;
  // Zero without a node key.
  key::NLPrivate lock;
};

// Both keys stay zero without valid prefs, a Persist or a node key, so a non-zero lock implies a
// non-zero node. CorvnetLockSign relies on this when it tests only lock. The reverse does not
// hold: a node key may come with a zero lock key.
LockKeys LockKeysOf(const ipn::PrefsView& prefs) {
  LockKeys k;
  if (!prefs.Valid() || !prefs->Persist || prefs->Persist->PrivateNodeKey.IsZero()) return k;
  k.node = prefs->Persist->PrivateNodeKey.Public();
  k.lock = prefs->Persist->NetworkLockKey;
  return k;
}

std::string UpperHex(std::span<const uint8_t> b) {
  std::string s = HexEncode(b);
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

ipnstate::Hash32 ToHash32(const qka::AUMHash& h) { return ipnstate::Hash32{h.bytes()}; }

// A direct signature of node by lock; wrapping set when not empty.
qka::NodeKeySignature signNodeKey(const key::NodePublic& node, std::span<const uint8_t> wrapping,
                                  const key::NLPrivate& lock) {
  qka::NodeKeySignature s;
  s.SigKind = qka::SigKind::kDirect;
  s.Pubkey = node.MarshalBinary();
  s.KeyID = lock.KeyID();
  s.WrappingPubkey.assign(wrapping.begin(), wrapping.end());
  // The hash is taken once kind, node key, key ID and wrapping key are all set. A field changed
  // after this line would no longer match what was signed.
  Result<std::vector<uint8_t>> sig = lock.SignNKS(s.SigHash());
  if (sig.ok()) s.Signature = std::move(*sig);
  return s;
}

// Strips the '=' padding. A 64-byte key encodes to 88 characters ending in two '=', so 86 remain.
std::string RawBase64(std::span<const uint8_t> b) {
  std::string s = key::Base64Std(b);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// The lock's state under mu_; null without a loaded authority.
std::shared_ptr<QkaState> LoadedQka(NetworkLock& nl) {
  // Another NetworkLock, such as NoNetworkLock, fails the cast and reads as not active.
  // StateLocked asserts that mu_ is held. The pointer keeps the state alive after mu_ is released,
  // but a sync can replace the authority inside it, so callers read its fields only under mu_.
  auto* q = dynamic_cast<QkaNetworkLock*>(&nl);
  return q ? q->StateLocked() : nullptr;
}

}  // namespace

// Fills the answer in stages and returns early with what is known: first the node key, then the
// lock's public key, then the authority's view. Without an authority Enabled stays unset, yet the
// caller still learns this node's keys. One hold of mu_ covers it all, so head, keys and peers
// belong together.
ipnstate::CorvnetLockStatus LocalBackend::CorvnetLockStatus() {
  MutexLock l(mu_);
  ipnstate::CorvnetLockStatus out;
  const LockKeys k = LockKeysOf(pm_->CurrentPrefs());
  if (!k.node.IsZero()) out.NodeKey = k.node;
  if (k.lock.IsZero()) return out;
  out.PublicKey = k.lock.Public();
  const std::shared_ptr<QkaState> st = LoadedQka(qkaLocked());
  if (!st) return out;

  const qka::Authority& auth = st->authority;
  out.Enabled = true;
  out.Head = ToHash32(auth.Head());
  // Set to an empty signature first, so an active lock reports one even when there is no self node
  // or its signature does not decode.
  out.NodeKeySignature = ipnstate::NodeKeySig();
  // With the current peers: those that joined since the last full map too.
  const std::shared_ptr<const netmap::NetworkMap> nm = currentNode()->netMapWithPeers();
  if (nm && nm->SelfNode.Valid()) {
    const std::vector<uint8_t> sig = nm->SelfNode->KeySignature;
    // NodeKeyAuthorized answers an Error, which tests false on success, hence the negation.
    out.NodeKeySigned = !auth.NodeKeyAuthorized(nm->SelfNode->Key, sig);
    qka::NodeKeySignature decoded;
    if (Error err = decoded.Unserialize(sig)) {
      logf_("failed to decode self node key signature: %v", err);
    } else {
      out.NodeKeySignature = ipnstate::NodeKeySig(decoded);
    }
  }
  std::vector<ipnstate::QKAKey> trusted;
  for (const qka::Key& key : auth.Keys()) {
    ipnstate::QKAKey q;
    q.Kind = qka::KeyKindString(key.Kind);
    q.Key = key::NLPublicFromEd25519Unsafe(key.Public);
    q.Metadata = std::map<std::string, std::string>(key.Meta.begin(), key.Meta.end());
    q.Votes = key.Votes;
    trusted.push_back(std::move(q));
  }
  out.TrustedKeys = std::move(trusted);
  // Like the trusted and filtered lists, this one is assigned even when empty, so with an
  // authority loaded an empty list means none rather than unknown.
  std::vector<wire::Ref<ipnstate::QKAPeer>> visible;
  if (nm && nm->Peers) {
    for (const corvcfg::NodeView& p : *nm->Peers) visible.emplace_back(qkaStateFromPeer(*p));
  }
  out.VisiblePeers = std::move(visible);
  std::vector<wire::Ref<ipnstate::QKAPeer>> filtered;
  // Written by the full-map and delta filters; it has no value when neither has dropped a peer
  // since the last full map.
  if (st->filtered) {
    for (const auto& [id, p] : *st->filtered) filtered.emplace_back(p);
  }
  out.FilteredPeers = std::move(filtered);
  out.StateID = auth.StateIDs().first;
  return out;
}

// Creates a lock in two requests. The first sends a freshly signed genesis and gets back the nodes
// that need a signature; the second sends those signatures, keyed by node ID. Only the keys and q
// are read under mu_, since the rest works on local values and the requests must run without it.
Error LocalBackend::CorvnetLockInit(const std::vector<qka::Key>& keys,
                                    const std::vector<std::vector<uint8_t>>& disablement_values,
                                    std::span<const uint8_t> support_disablement) {
  LockKeys k;
  QkaNetworkLock* q = nullptr;
  {
    MutexLock l(mu_);
    k = LockKeysOf(pm_->CurrentPrefs());
    q = dynamic_cast<QkaNetworkLock*>(&qkaLocked());
  }
  if (k.node.IsZero() || k.lock.IsZero()) return Error::New(std::string(kNoNodeKey));
  if (!q) return Error::New("corvnet-lock is not available in this build");

  std::array<uint8_t, 16> ids;
  randombytes_buf(ids.data(), ids.size());
  qka::State st;
  st.Keys = keys;
  st.DisablementValues = disablement_values;
  // Each state ID is read little-endian from its eight random bytes: the highest index goes in
  // first and ends up topmost. With ids[0] = 1, ids[1] = 2 and zeros up to ids[7], StateID1
  // becomes 0x0201, which is 513.
  for (int i = 7; i >= 0; --i) st.StateID1 = (st.StateID1 << 8) | ids[i];
  for (int i = 15; i >= 8; --i) st.StateID2 = (st.StateID2 << 8) | ids[i];

  // A scratch store that lives only for this call. The genesis is wanted in serialized form for
  // the server; the authority made here is thrown away, and this node loads its own through
  // SyncIfNeeded once a map announces the lock.
  std::shared_ptr<qka::CompactableChonk> mem = qka::ChonkMem();
  auto [auth, genesis] = qka::Create(*mem, st, qka::KeySigner(k.lock));
  if (!auth.ok()) return Errorf("qka.Create: %v", auth.error());
  logf_("Generated genesis AUM to initialize corvnet lock, trusting the following keys:");
  if (genesis.State) {
    for (size_t i = 0; i < genesis.State->Keys.size(); ++i) {
      const qka::Key& key = genesis.State->Keys[i];
      logf_(" - key[%d] = qlpub:%s with %d votes", i, HexEncode(key.Public), key.Votes);
    }
  }

  corvcfg::QKAInitBeginRequest begin;
  begin.Version = corvcfg::ProtocolCapabilityVersion;
  begin.NodeKey = k.node;
  begin.GenesisAUM = genesis.Serialize();
  // The answer carries an entry for each node to be signed, hence the large response limit.
  Result<corvcfg::QKAInitBeginResponse> need =
      q->Request<corvcfg::QKAInitBeginResponse>("/machine/qka/init/begin", begin, kQKALargeResponseLimit);
  if (!need.ok()) return Errorf("qka init-begin RPC: %w", need.error());

  std::map<corvcfg::NodeID, wire::Bytes> sigs;
  // Without a list the map stays empty and the finish request is sent all the same.
  if (need->NeedSignatures) {
    for (const corvcfg::QKASignInfo& info : *need->NeedSignatures) {
      // The node's rotation key becomes the wrapping key of its signature. rotationTracker later
      // groups peers by that key to tell which of several rotated node keys is current.
      sigs[info.NodeID] = signNodeKey(info.NodePublic, info.RotationPubkey, k.lock).Serialize();
    }
  }
  corvcfg::QKAInitFinishRequest finish;
  finish.Version = corvcfg::ProtocolCapabilityVersion;
  finish.NodeKey = k.node;
  finish.Signatures = std::move(sigs);
  finish.SupportDisablement.assign(support_disablement.begin(), support_disablement.end());
  return q->Request<corvcfg::QKAInitFinishResponse>("/machine/qka/init/finish", finish).error();
}

// Checks, state reads and the signing itself happen under one hold of mu_, so the key is judged by
// the same authority that was found loaded. Only the finished signature leaves the block, to be
// submitted without mu_. An empty rotation_public leaves the wrapping key empty.
Error LocalBackend::CorvnetLockSign(const key::NodePublic& node_key, std::span<const uint8_t> rotation_public) {
  qka::NodeKeySignature sig;
  key::NodePublic ours;
  QkaNetworkLock* q = nullptr;
  {
    MutexLock l(mu_);
    const LockKeys k = LockKeysOf(pm_->CurrentPrefs());
    if (k.lock.IsZero()) return errMissingNetmap();
    const std::shared_ptr<QkaState> st = LoadedQka(qkaLocked());
    if (!st) return errCorvnetLockNotActive();
    // A signature by a key outside the trusted set would not authorize the node, so the request is
    // spared.
    if (!st->authority.KeyTrusted(k.lock.KeyID())) return Error::New("this node is not trusted by Corvnet Lock");
    sig = signNodeKey(node_key, rotation_public, k.lock);
    ours = k.node;
    // Not null here: LoadedQka has just found a state, which takes the same cast. The pointer is
    // carried out of the block because Request needs mu_ to be free.
    q = dynamic_cast<QkaNetworkLock*>(&qkaLocked());
  }
  logf_("Generated corvnet-lock signature for %v, submitting to control plane", node_key);
  corvcfg::QKASubmitSignatureRequest req;
  req.Version = corvcfg::ProtocolCapabilityVersion;
  req.NodeKey = ours;
  req.Signature = sig.Serialize();
  return q->Request<corvcfg::QKASubmitSignatureResponse>("/machine/qka/sign", req).error();
}

// Turns the wanted additions and removals into signed updates on top of the current head and sends
// them. The loaded authority stays as it is; it catches up in the sync that the next map starts.
Error LocalBackend::CorvnetLockModify(const std::vector<qka::Key>& add_keys,
                                      const std::vector<qka::Key>& remove_keys) {
  // A lambda, so that the macros can return early from many places while every failure still gets
  // the one prefix added below.
  auto run = [&]() -> Error {
    std::vector<qka::AUM> updates;
    key::NodePublic ours;
    qka::AUMHash head;
    QkaNetworkLock* q = nullptr;
    {
      MutexLock l(mu_);
      const LockKeys k = LockKeysOf(pm_->CurrentPrefs());
      if (k.node.IsZero()) return Error::New(std::string(kNoNodeKey));
      if (k.lock.IsZero()) return errMissingNetmap();
      const std::shared_ptr<QkaState> st = LoadedQka(qkaLocked());
      if (!st) return errCorvnetLockNotActive();
      if (!st->authority.KeyTrusted(k.lock.KeyID())) {
        return Error::New("this node does not have a trusted corvnet lock key");
      }
      qka::UpdateBuilder b = st->authority.NewUpdater(std::make_shared<qka::KeySigner>(k.lock));
      for (const qka::Key& key : add_keys) HV_RETURN_IF_ERROR(b.AddKey(key));
      for (const qka::Key& key : remove_keys) {
        HV_ASSIGN_OR_RETURN(qkatype::KeyID id, key.ID());
        HV_RETURN_IF_ERROR(b.RemoveKey(id));
      }
      HV_ASSIGN_OR_RETURN(updates, b.Finalize(*st->storage));
      // The changes came to nothing, which counts as success without a request. This also
      // guarantees that updates.back() below has an element.
      if (updates.empty()) return Error();
      ours = k.node;
      // The head the updates build on, not the one they lead to.
      head = st->authority.Head();
      q = dynamic_cast<QkaNetworkLock*>(&qkaLocked());
    }
    corvcfg::QKASyncSendRequest req;
    req.Version = corvcfg::ProtocolCapabilityVersion;
    req.NodeKey = ours;
    req.Head = head.String();
    std::vector<wire::Bytes> raw;
    for (const qka::AUM& a : updates) raw.push_back(a.Serialize());
    req.MissingAUMs = std::move(raw);
    // The background sync and the recovery submission send false here.
    req.Interactive = true;
    HV_ASSIGN_OR_RETURN(corvcfg::QKASyncSendResponse resp,
                        q->Request<corvcfg::QKASyncSendResponse>("/machine/qka/sync/send", req));
    MutexLock l(mu_);
    qka::AUMHash remote;
    HV_RETURN_IF_ERROR(remote.UnmarshalText(resp.Head));
    // The server must end up exactly at the last update. If the updates hash to A and then B, only
    // B is accepted as its head; another head means they did not become the tip, for instance
    // because another change came first.
    if (remote != updates.back().Hash()) return Error::New("central qka head differs from submitted AUM, try again");
    return Error();
  };
  if (Error err = run()) return Errorf("modify corvnet-lock keys: %w", err);
  return Error();
}

// Asks the server to switch the lock off for the whole network. The local authority remains
// enforced until a later map no longer wants the lock and SyncIfNeeded has checked the secret that
// the server hands out.
Error LocalBackend::CorvnetLockDisable(std::span<const uint8_t> secret) {
  key::NodePublic ours;
  qka::AUMHash head;
  QkaNetworkLock* q = nullptr;
  {
    MutexLock l(mu_);
    ours = LockKeysOf(pm_->CurrentPrefs()).node;
    const std::shared_ptr<QkaState> st = LoadedQka(qkaLocked());
    if (!st) return errCorvnetLockNotActive();
    head = st->authority.Head();
    // Tested against the loaded authority first, so a mistyped secret is never sent.
    if (!st->authority.ValidDisablement(secret)) return Error::New("incorrect disablement secret");
    q = dynamic_cast<QkaNetworkLock*>(&qkaLocked());
  }
  if (ours.IsZero()) return Error::New(std::string(kNoNodeKey));
  corvcfg::QKADisableRequest req;
  req.Version = corvcfg::ProtocolCapabilityVersion;
  req.NodeKey = ours;
  req.Head = head.String();
  req.DisablementSecret.assign(secret.begin(), secret.end());
  Error err = q->Request<corvcfg::QKADisableResponse>("/machine/qka/disable", req).error();
  // Clears the request's copy whether or not the request succeeded; the caller's own buffer is
  // left to the caller.
  key::Wipe(req.DisablementSecret);
  return err;
}

// Drops the lock on this node only, with no secret and no request. The state ID is remembered in
// the prefs so that the next bootstrap refuses this same lock; otherwise the next map would bring
// it straight back.
Error LocalBackend::CorvnetLockForceLocalDisable() {
  MutexLock l(mu_);
  auto* q = dynamic_cast<QkaNetworkLock*>(&qkaLocked());
  const std::shared_ptr<QkaState> st = q ? q->StateLocked() : nullptr;
  if (!st) return errCorvnetLockNotActive();
  const auto [id1, id2] = st->authority.StateIDs();
  // Must be formatted just as in qkaBootstrapFromGenesisLocked, which compares the strings. State
  // IDs 5 and 9 give "5:9".
  const std::string id = Sprintf("%d:%d", id1, id2);

  // The store goes first: were the prefs saved and the removal then failed,
  // the lock would stay enforced while its state ID is already refused.
  if (Error err = st->storage->RemoveAll()) return Errorf("deleting QKA state: %w", err);
  // The store is gone whatever happens to the prefs.
  q->SetStateLocked(nullptr);

  const ipn::PrefsView cur = pm_->CurrentPrefs();
  // The view is read-only, so the edit goes to a copy. Missing prefs or a missing Persist are
  // created, so the refused ID has a place to be stored.
  ipn::Prefs p = cur.Valid() ? *cur : ipn::NewPrefs();
  if (!p.Persist) p.Persist.emplace();
  std::vector<std::string> ids = p.Persist->DisallowedQKAStateIDs ? *p.Persist->DisallowedQKAStateIDs
                                                                   : std::vector<std::string>{};
  // Added once only, so disabling the same lock again does not lengthen the list.
  if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
  p.Persist->DisallowedQKAStateIDs = std::move(ids);
  ipn::NetworkProfile np = currentNode()->NetworkProfile();
  // SetPrefs is given a network profile along with the prefs. When the current node has none of
  // the three names, the stored profile's values are passed instead of blank ones.
  if (np.ZividEZUName.empty() && np.DomainName.empty() && np.DisplayName.empty()) {
    np = pm_->CurrentProfile()->NetworkProfile;
  }
  if (Error err = pm_->SetPrefs(ipn::PrefsView(std::move(p)), np)) return Errorf("saving prefs: %w", err);
  return Error();
}

// Walks from the head towards the genesis, newest first. A max_entries of zero or less gives an
// empty log without error.
LocalBackend::LockLog LocalBackend::CorvnetLockLog(int max_entries) {
  MutexLock l(mu_);
  const std::shared_ptr<QkaState> st = LoadedQka(qkaLocked());
  if (!st) return {{}, errCorvnetLockNotActive()};
  LockLog out;
  qka::AUMHash cursor = st->authority.Head();
  for (int i = 0; i < max_entries; ++i) {
    Result<qka::AUM> a = st->storage->AUM(cursor);
    if (!a.ok()) {
      // A missing AUM just ends the log, as older history may have been compacted away. Another
      // read error is reported next to the entries gathered so far, which are kept.
      if (a.error() != qka::ErrNotExist()) out.err = Errorf("reading AUM (%v): %w", cursor, a.error());
      break;
    }
    ipnstate::CorvnetLockUpdate u;
    u.Hash = ToHash32(cursor);
    u.Change = qka::AUMKindString(a->MessageKind);
    u.Raw = a->Serialize();
    out.entries.push_back(std::move(u));
    const std::optional<qka::AUMHash> parent = a->Parent();
    if (!parent) break;
    cursor = *parent;
  }
  return out;
}

// Asks the server which signatures depend on key_id, then checks each one against the loaded
// authority before returning it. One bad signature fails the whole call, so the caller never works
// from a partly checked list.
Result<std::vector<std::vector<uint8_t>>> LocalBackend::CorvnetLockAffectedSigs(std::span<const uint8_t> key_id) {
  key::NodePublic ours;
  QkaNetworkLock* q = nullptr;
  {
    MutexLock l(mu_);
    ours = LockKeysOf(pm_->CurrentPrefs()).node;
    if (!LoadedQka(qkaLocked())) return errCorvnetLockNotActive();
    q = dynamic_cast<QkaNetworkLock*>(&qkaLocked());
  }
  corvcfg::QKASignaturesUsingKeyRequest req;
  req.Version = corvcfg::ProtocolCapabilityVersion;
  req.NodeKey = ours;
  req.KeyID.assign(key_id.begin(), key_id.end());
  HV_ASSIGN_OR_RETURN(
      corvcfg::QKASignaturesUsingKeyResponse resp,
      q->Request<corvcfg::QKASignaturesUsingKeyResponse>("/machine/qka/affected-sigs", req, kQKALargeResponseLimit));

  MutexLock l(mu_);
  // Read again because mu_ was free during the request: the lock may have been disabled or
  // replaced meanwhile, and the signatures must be judged by the authority that holds now.
  const std::shared_ptr<QkaState> st = LoadedQka(qkaLocked());
  if (!st) return errCorvnetLockNotActive();
  std::vector<std::vector<uint8_t>> out;
  if (!resp.Signatures) return out;
  for (size_t i = 0; i < resp.Signatures->size(); ++i) {
    const std::vector<uint8_t> raw = (*resp.Signatures)[i];
    qka::NodeKeySignature sig;
    if (Error err = sig.Unserialize(raw)) return Errorf("failed decoding signature %d: %w", i, err);
    Result<qkatype::KeyID> by = sig.authorizingKeyID();
    if (!by.ok()) return Errorf("extracting SigID from signature %d: %w", i, by.error());
    // The signature has to come from the key that was asked about. The server's answer is not
    // taken at its word.
    if (!std::ranges::equal(*by, key_id)) {
      return Errorf("got signature with keyID %s from request for %s", UpperHex(*by), UpperHex(key_id));
    }
    key::NodePublic signed_key;
    if (Error err = signed_key.UnmarshalBinary(sig.Pubkey)) {
      return Errorf("failed decoding pubkey for signature %d: %w", i, err);
    }
    if (Error err = st->authority.NodeKeyAuthorized(signed_key, raw)) {
      return Errorf("signature %d is not valid: %w", i, err);
    }
    out.push_back(raw);
  }
  return out;
}

// Builds an update that revokes remove_keys retroactively and signs it with this node's key.
// Nothing is sent or applied: other nodes add signatures through CorvnetLockCosignRecoveryAUM,
// then CorvnetLockSubmitRecoveryAUM sends it.
Result<qka::AUM> LocalBackend::CorvnetLockGenerateRecoveryAUM(const std::vector<qkatype::KeyID>& remove_keys,
                                                              const qka::AUMHash& fork_from) {
  MutexLock l(mu_);
  const std::shared_ptr<QkaState> st = LoadedQka(qkaLocked());
  if (!st) return errCorvnetLockNotActive();
  const key::NLPrivate lock = LockKeysOf(pm_->CurrentPrefs()).lock;
  if (lock.IsZero()) return errMissingNetmap();
  auto [aum, err] = st->authority.MakeRetroactiveRevocation(*st->storage, remove_keys, lock.KeyID(), fork_from);
  if (err) return err;
  Result<std::vector<qkatype::Signature>> sigs = lock.SignAUM(aum.SigHash());
  if (!sigs.ok()) return Errorf("signing failed: %w", sigs.error());
  aum.Signatures = std::move(*sigs);
  return aum;
}

Result<qka::AUM> LocalBackend::CorvnetLockCosignRecoveryAUM(const qka::AUM& aum) {
  MutexLock l(mu_);
  if (!LoadedQka(qkaLocked())) return errCorvnetLockNotActive();
  const key::NLPrivate lock = LockKeysOf(pm_->CurrentPrefs()).lock;
  if (lock.IsZero()) return errMissingNetmap();
  const qkatype::KeyID ours = lock.KeyID();
  for (const qkatype::Signature& s : aum.Signatures) {
    // Signing twice would only repeat a signature, so a second attempt by the same node is an
    // error.
    if (s.KeyID.size() == 32 && s.KeyID == ours) return Error::New("this node has already signed this recovery AUM");
  }
  Result<std::vector<qkatype::Signature>> sigs = lock.SignAUM(aum.SigHash());
  if (!sigs.ok()) return Errorf("signing failed: %w", sigs.error());
  qka::AUM out = aum;
  // Appended to a copy, so earlier cosigners' signatures survive and the caller's AUM is
  // unchanged.
  out.Signatures.insert(out.Signatures.end(), sigs->begin(), sigs->end());
  return out;
}

Error LocalBackend::CorvnetLockSubmitRecoveryAUM(const qka::AUM& aum) {
  key::NodePublic ours;
  QkaNetworkLock* q = nullptr;
  {
    MutexLock l(mu_);
    if (!LoadedQka(qkaLocked())) return errCorvnetLockNotActive();
    ours = LockKeysOf(pm_->CurrentPrefs()).node;
    if (ours.IsZero()) return Error::New(std::string(kNoNodeKey));
    q = dynamic_cast<QkaNetworkLock*>(&qkaLocked());
  }
  corvcfg::QKASyncSendRequest req;
  req.Version = corvcfg::ProtocolCapabilityVersion;
  req.NodeKey = ours;
  // The announced head is the recovery AUM's own hash, as it is meant to become the new tip; the
  // local head plays no part.
  req.Head = aum.Hash().String();
  req.MissingAUMs = std::vector<wire::Bytes>{aum.Serialize()};
  req.Interactive = false;
  return q->Request<corvcfg::QKASyncSendResponse>("/machine/qka/sync/send", req).error();
}

// Makes a fresh key pair, has qka_key sign its public half as a credential, and appends signature
// and private half to the auth key. Whoever holds the resulting text can then sign a node key
// under that credential. qka_key comes from the caller and need not be this node's own.
Result<std::string> LocalBackend::CorvnetLockWrapPreauthKey(const std::string& preauth_key,
                                                            const key::NLPrivate& qka_key) {
  MutexLock l(mu_);
  if (!LoadedQka(qkaLocked())) return errCorvnetLockNotActive();
  std::array<uint8_t, 32> pub;
  std::array<uint8_t, 64> priv;
  if (crypto_sign_keypair(pub.data(), priv.data()) != 0) return Error::New("generating credential key failed");
  // Declared right after the key is made, so each later return, including the failed signing,
  // clears the private bytes.
  struct WipeOnExit {
    std::span<uint8_t> b;
    ~WipeOnExit() { key::Wipe(b); }
  } wipe{priv};

  qka::NodeKeySignature sig;
  sig.SigKind = qka::SigKind::kCredential;
  sig.KeyID = qka_key.KeyID();
  sig.WrappingPubkey.assign(pub.begin(), pub.end());
  Result<std::vector<uint8_t>> signature = qka_key.SignNKS(sig.SigHash());
  if (!signature.ok()) return signature.error();
  sig.Signature = std::move(*signature);
  logf_("Generated corvnet-lock credential signature using %s", qka_key.Public().CLIString());
  std::string priv64 = RawBase64(priv);
  // The result reads preauth_key, "--QL", the signature, "-", the private key, the last two in
  // unpadded base64.
  std::string out = Sprintf("%s--QL%s-%s", preauth_key, RawBase64(sig.Serialize()), priv64);
  // Clears the intermediate text; the returned string necessarily still contains the private key.
  key::Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(priv64.data()), priv64.size()));
  return out;
}

// The result type carries its own error text, so an inactive lock is reported inside it rather
// than as a separate Error.
qka::DeeplinkValidationResult LocalBackend::CorvnetLockVerifySigningDeeplink(const std::string& url) {
  MutexLock l(mu_);
  const std::shared_ptr<QkaState> st = LoadedQka(qkaLocked());
  if (!st) {
    qka::DeeplinkValidationResult r;
    r.Error = errCorvnetLockNotActive().Message();
    return r;
  }
  return st->authority.ValidateDeeplink(url);
}

}  // namespace halvern::ipnlocal
