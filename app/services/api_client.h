// File: app/services/api_client.h
//
// `ApiClient`: the UI's client of the service API. JSON over HTTPS (or
// plain HTTP to this machine) with a bearer token; every reply that is not
// a success becomes an ApiException. A 429 pauses every call of the client
// (Retry-After seconds, else 60 s); the account's device list is shared
// for 30 s and fetched once at a time. Each call waits at most 15 s for its
// whole reply; a later reply is dropped. GUI thread only.
//
//   ApiClient api("https://svc.example", clock);
//   api.setToken(token);
//   api.getMyNodes().Then(this, [](Result<std::vector<PeerInfo>> nodes) { ... });
#pragma once

#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslCertificate>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/halvern/records.h"
#include "app/services/public_tunnel.h"
#include "app/util/json_strict.h"
#include "app/util/pending.h"
#include "app/util/ui_clock.h"

namespace velmora::services {

// A device of the account shared with another user by e-mail.
struct NodeShare {
  int64_t id = 0;
  std::string nodeId;
  std::string nodeHostname;
  std::string recipientEmail;
  std::string status;
  std::string createdAt;                // ISO 8601
  std::optional<std::string> expiresAt;  // none: does not expire
  std::optional<std::string> lastError;

  static halvern::Result<NodeShare> fromJson(const util::Json& j);
  util::Json toJson() const;
};

class ApiClient {
 public:
  using Body = std::optional<util::Json>;  // none: an empty reply
  using DebugSink = std::function<void(std::string_view line)>;

  static constexpr std::chrono::seconds kReplyLimit{15};
  static constexpr std::chrono::seconds kNodesFresh{30};
  static constexpr std::chrono::seconds kDefaultPause{60};

  // baseUrl: an https origin, or http to a loopback address. extraRoots are
  // trusted beside the system's. debug takes the "[api_client] ..." lines
  // (default: the development builds' debug output).
  ApiClient(std::string baseUrl, util::UiClock& clock, QList<QSslCertificate> extraRoots = {}, DebugSink debug = {});
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  util::Pending<Body> get(const std::string& path, bool authRequired = true);
  util::Pending<Body> post(const std::string& path, Body body = std::nullopt, bool authRequired = true);
  util::Pending<Body> patch(const std::string& path, const util::Json& body);
  util::Pending<Body> del(const std::string& path);

  // Also empties the device-list cache.
  void setToken(std::optional<std::string> token);
  const std::optional<std::string>& token() const { return token_; }
  std::optional<std::chrono::milliseconds> cooldownRemaining();

  util::Pending<std::vector<bridge::PeerInfo>> getMyNodes(bool force = false);
  util::Pending<util::Unit> deleteMyNode(const std::string& nodeId);
  util::Pending<std::vector<std::string>> approveMyNodeExitRoutes(const std::string& nodeId);
  util::Pending<NodeShare> createMyNodeShare(const std::string& nodeId, const std::string& duration,
                                             const std::string& email);
  util::Pending<std::vector<NodeShare>> getMyShares();
  util::Pending<util::Unit> revokeMyShare(int64_t shareId);
  util::Pending<std::vector<PublicTunnel>> listMyTunnels();
  util::Pending<PublicTunnel> createMyTunnel(int localPort, const std::string& subdomain);
  util::Pending<PublicTunnel> updateMyTunnel(int64_t tunnelId, bool enabled);
  util::Pending<util::Unit> deleteMyTunnel(int64_t tunnelId);
  // The offer as JSON text {"relay","ticket"[,"max_bitrate_bps"]}, or none
  // (video then goes over TCP).
  util::Pending<std::optional<std::string>> getDeskRelayOffer();

 private:
  util::Pending<Body> send(const std::string& method, const std::string& path, const Body& body, bool authRequired,
                           bool hasBody);
  util::Pending<std::vector<bridge::PeerInfo>> fetchMyNodes();
  void invalidateNodes();
  void noteRateLimited(const QList<QPair<QByteArray, QByteArray>>& headers);
  void debug(const std::string& line) const;

  const std::string baseUrl_;
  util::UiClock& clock_;
  const QList<QSslCertificate> extraRoots_;
  const DebugSink debug_;
  QNetworkAccessManager* net_;  // owned; deleted with the client
  bool baseUrlOk_ = false;
  std::optional<std::string> token_;
  std::optional<std::chrono::milliseconds> cooldownUntil_;
  std::optional<std::vector<bridge::PeerInfo>> nodesCache_;
  std::optional<std::chrono::milliseconds> nodesFetchedAt_;
  std::optional<util::Pending<std::vector<bridge::PeerInfo>>> nodesInFlight_;
  uint64_t nodesInFlightId_ = 0;
  uint64_t nodesGeneration_ = 0;
};

// Longer than 500 characters: the first 500 and "…".
std::string truncateForLog(std::string_view text);

}  // namespace velmora::services
