// File: ipn/ipnlocal/network_lock_qka.h
//
// The backend's network lock: the current profile's authority (QkaState),
// kept in step with the coordination server, and the filters that drop
// peers whose node keys the lock does not authorise.
//
// Locks: `qkaSyncLock` serialises whole synchronisations and is taken before
// the backend's `mu`. `mu` is released around every request to the server;
// on taking it back a synchronisation goes on only when the loaded state
// and the profile are the ones it started with (a profile switch or a
// forced disable may have replaced them meanwhile), else it fails with
// "network-lock state changed during request" and the next map retries.
// Requests run on a context that the backend's shutdown cancels.
//
// Storage: "<state root>/qka-profiles/<profile ID>" (0700, files 0600);
// without a state root the authority lives in memory and the
// "no-corvnet-lock-state-dir" warning is raised.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "corvcfg/messages.h"
#include "corvcfg/node.h"
#include "ipn/ipnlocal/network_lock.h"
#include "ipn/login_profile.h"
#include "ipn/ipnstate/ipnstate.h"
#include "qka/authority.h"
#include "qka/chonk.h"
#include "qka/sig.h"
#include "types/logger/logger.h"
#include "types/wire/codec.h"

namespace halvern::ipnlocal {

// The loaded lock of one profile. Replaced, never changed in place except
// for `authority` (after a successful inform) and `filtered`, both under
// the backend's mu.
struct QkaState {
  ipn::ProfileID profile;
  qka::Authority authority;
  std::shared_ptr<qka::CompactableChonk> storage;
  // The peers the last full map lost to the lock, by node ID; none before
  // the first filtered map.
  std::optional<std::map<corvcfg::NodeID, ipnstate::QKAPeer>> filtered;
};

// Response limits of the lock's requests.
inline constexpr int64_t kQKADefaultResponseLimit = 1 << 20;
inline constexpr int64_t kQKALargeResponseLimit = int64_t{512} << 20;
// A sync/offer answer that decodes to more than these is refused before
// anything in it is verified.
inline constexpr size_t kQKAMaxOfferAUMs = 10000;
inline constexpr size_t kQKAMaxOfferAncestors = 1000;

// "response too large: %d AUMs" when the answer carries more than the
// limits above.
Error CheckSyncOfferResponseSize(const corvcfg::QKASyncOfferResponse& r);

// A peer as the network lock reports it.
ipnstate::QKAPeer qkaStateFromPeer(const corvcfg::Node& n);

// Which node keys key rotations made obsolete, over one full map.
class rotationTracker {
 public:
  explicit rotationTracker(logger::Logf logf) : logf_(std::move(logf)) {}
  void addRotationDetails(const key::NodePublic& np, const qka::RotationDetails& d);
  std::set<key::NodePublic> obsoleteKeys();

 private:
  struct sigRotationDetails {
    key::NodePublic np;
    size_t numPrevKeys = 0;
  };
  std::set<key::NodePublic> obsolete_;
  std::map<std::vector<uint8_t>, std::vector<sigRotationDetails>> byWrappingKey_;
  logger::Logf logf_;
};

class QkaNetworkLock final : public NetworkLock {
 public:
  explicit QkaNetworkLock(LocalBackend& b);

  Error InitLocked() override;
  std::string HeadLocked() override;
  Error SyncIfNeeded(const netmap::NetworkMap& nm, const ipn::PrefsView& prefs) override;
  void FilterNetmapLocked(netmap::NetworkMap& nm) override;
  std::vector<netmap::NodeMutation> FilterDeltaMutsLocked(std::vector<netmap::NodeMutation> muts) override;

  // The lock of b when it is a QkaNetworkLock (RegisterNetworkLock ran
  // before b was made); null otherwise.
  static QkaNetworkLock* Of(LocalBackend& b);
  // Runs fn with the backend's mu held.
  void WithLocked(const std::function<void(QkaNetworkLock&)>& fn);
  // Runs fn with b's mu held.
  static void WithBackendLocked(LocalBackend& b, const std::function<void(QkaNetworkLock&)>& fn);
  // The "corvnet-lock" subsystem error of the backend's health tracker.
  Error HealthErr() const;
  // Whether the "no-corvnet-lock-state-dir" warning is raised.
  bool NoStateDirWarning() const;

  // ---- for the lock operations; the backend's mu held ----
  std::shared_ptr<QkaState> StateLocked() const;
  void SetStateLocked(std::shared_ptr<QkaState> s);
  std::string chonkPathLocked();

  // One lock request: Req as JSON and "\n" with GET to path over the Noise
  // channel, the answer decoded into Resp. limit: the response size limit.
  // Called without the backend's mu.
  template <typename Resp, typename Req>
  Result<Resp> Request(std::string_view path, const Req& req, int64_t limit = kQKADefaultResponseLimit,
                       bool check_ctx = false) {
    Result<std::string> json = wire::Marshal(req);
    if (!json.ok()) return Errorf("encoding request: %v", json.error());
    HV_ASSIGN_OR_RETURN(std::string body, roundTrip(path, *json + "\n", limit, check_ctx));
    Resp out;
    if (Error err = wire::Unmarshal(body, &out)) return Errorf("decoding JSON: %w", err);
    return out;
  }

  // Test seam: runs after each request's answer has been read (its path),
  // the backend's mu released.
  void SetTestHookAfterRequest(std::function<void(std::string_view path)> f);

 private:
  Error qkaSyncLocked(const key::NodePublic& nk);
  Error qkaApplyDisablementLocked(std::span<const uint8_t> secret);
  Error qkaBootstrapFromGenesisLocked(std::span<const uint8_t> genesis, const persist::Persist* p);
  // Whether the state and profile a request started with are still current.
  Error stillCurrentLocked(const std::shared_ptr<QkaState>& was, const ipn::ProfileID& profile);

  Result<corvcfg::QKABootstrapResponse> qkaFetchBootstrap(const key::NodePublic& nk, const qka::AUMHash& head);
  Result<corvcfg::QKASyncOfferResponse> qkaDoSyncOffer(const key::NodePublic& nk, const qka::SyncOffer& offer);
  Result<corvcfg::QKASyncSendResponse> qkaDoSyncSend(std::span<const qka::AUM> aums, bool interactive,
                                                     const key::NodePublic& nk, const qka::AUMHash& head);
  Result<corvcfg::QKADisableResponse> qkaDoDisablement(std::span<const uint8_t> secret, const key::NodePublic& nk,
                                                       const qka::AUMHash& head);
  // The body of a 200 answer, read within limit.
  Result<std::string> roundTrip(std::string_view path, std::string body, int64_t limit, bool check_ctx);
  static Result<std::string> readAnswer(httpclient::Response& resp, int64_t limit);

  const NetworkLockHost host_;
  Mutex qkaSyncLock_;
  // Guarded by the backend's mu (not annotated: it lives in the backend).
  std::shared_ptr<QkaState> qka_;
  Mutex hookMu_;
  std::function<void(std::string_view)> afterRequest_ HV_GUARDED_BY(hookMu_);
};

// Installs QkaNetworkLock as the backends' network lock (feature
// "corvnet-lock"). Once per process, before backends are made.
void RegisterNetworkLock();

}  // namespace halvern::ipnlocal
