// File: devnet/control/qka_server.h
//
// The coordination server's side of the corvnet's network lock: its
// authority over the store's lock tables, the answers to the
// "/machine/qka/" requests, and what maps carry of the lock.
//
// The lock is off until a genesis is enabled (init/begin then init/finish
// from a node, or the admin call). While on, a node-key signature is stored
// only when the authority accepts it. Disabling keeps the secret that did
// it, so nodes that ask for a bootstrap learn it and drop their lock too.
//
// Thread-safe: one mutex serialises every lock operation, store reads and
// writes included (the lock's writes are rare). Callers tell the polls of a
// change after the call returns.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "corvcfg/map.h"
#include "corvcfg/messages.h"
#include "devnet/control/store.h"
#include "qka/authority.h"
#include "qka/chonk.h"
#include "types/logger/logger.h"

namespace halvern::devcontrol {

// qka::Chonk over a store's lock tables.
class StoreChonk final : public qka::Chonk {
 public:
  explicit StoreChonk(QKAStore& store) : store_(store) {}
  Result<qka::AUM> AUM(const qka::AUMHash& hash) override;
  Result<std::vector<qka::AUM>> ChildAUMs(const qka::AUMHash& prev) override;
  Error CommitVerifiedAUMs(std::span<const qka::AUM> updates) override;
  Result<std::vector<qka::AUM>> Heads() override;
  Result<std::optional<qka::AUMHash>> LastActiveAncestor() override;
  Error SetLastActiveAncestor(const qka::AUMHash& hash) override;

 private:
  QKAStore& store_;
};

// A sync/offer answer may carry at most this many updates.
inline constexpr size_t kMaxQKAAnswerAUMs = 10000;

class QKAServer {
 public:
  QKAServer(QKAStore& store, logger::Logf logf);

  // What maps carry: none while the lock was never set up; {head} while
  // on; Disabled after a disablement.
  std::optional<corvcfg::QKAInfo> Info() HV_EXCLUDES(mu_);
  // The head's text; an error while the lock is off.
  Result<std::string> Head() HV_EXCLUDES(mu_);
  bool Enabled() HV_EXCLUDES(mu_);

  // Whether a node key may be stored with this signature: always while the
  // lock is off; while on, an empty signature (the node stays locked out)
  // or one the authority accepts.
  Error CheckSignature(const key::NodePublic& node_key, std::span<const uint8_t> sig) HV_EXCLUDES(mu_);

  // The request answers. `changed` is set when the lock changed.
  Result<corvcfg::QKABootstrapResponse> Bootstrap() HV_EXCLUDES(mu_);
  Result<corvcfg::QKASyncOfferResponse> SyncOffer(const corvcfg::QKASyncOfferRequest& req) HV_EXCLUDES(mu_);
  Result<corvcfg::QKASyncSendResponse> SyncSend(const corvcfg::QKASyncSendRequest& req, bool* changed)
      HV_EXCLUDES(mu_);
  Error Disable(std::span<const uint8_t> secret) HV_EXCLUDES(mu_);
  // Keeps the genesis as pending and lists every node as needing a
  // signature.
  Result<corvcfg::QKAInitBeginResponse> InitBegin(std::span<const uint8_t> genesis, const std::vector<NodeRecord>& nodes)
      HV_EXCLUDES(mu_);
  // The pending genesis (from InitBegin); an error when there is none.
  Result<std::vector<uint8_t>> PendingGenesis() HV_EXCLUDES(mu_);
  // Checks sigs (node ID to signature) against genesis: each must name a
  // node of `nodes` and be accepted for its key. The signatures by node.
  Result<std::map<corvcfg::NodeID, std::vector<uint8_t>>> CheckGenesisSignatures(
      std::span<const uint8_t> genesis, const std::map<corvcfg::NodeID, std::vector<uint8_t>>& sigs,
      const std::vector<NodeRecord>& nodes) HV_EXCLUDES(mu_);
  // Replaces whatever lock there was with one bootstrapped from genesis.
  Error Enable(std::span<const uint8_t> genesis) HV_EXCLUDES(mu_);
  // The signed node key of a signature the lock accepts.
  Result<key::NodePublic> CheckSubmittedSignature(std::span<const uint8_t> sig) HV_EXCLUDES(mu_);
  // The signatures among `nodes` that key_id authorises.
  Result<std::vector<std::vector<uint8_t>>> AffectedSigs(std::span<const uint8_t> key_id,
                                                         const std::vector<NodeRecord>& nodes) HV_EXCLUDES(mu_);

 private:
  Error LoadLocked() HV_REQUIRES(mu_);

  QKAStore& store_;
  const logger::Logf logf_;
  StoreChonk chonk_;

  Mutex mu_;
  bool loaded_ HV_GUARDED_BY(mu_) = false;
  QKALockRecord rec_ HV_GUARDED_BY(mu_);
  std::optional<qka::Authority> auth_ HV_GUARDED_BY(mu_);  // while enabled
  std::vector<uint8_t> pending_genesis_ HV_GUARDED_BY(mu_);
};

// The admin calls under /admin/qka/ (see admin.h).
std::pair<int, std::string> HandleAdminQKA(class Server& server, const std::string& method,
                                           const std::vector<std::string_view>& parts, const std::string& body);

}  // namespace halvern::devcontrol
