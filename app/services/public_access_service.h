// File: app/services/public_access_service.h
//
// `PublicAccessService`: the account's public tunnels for the screens. A
// tunnel makes a local TCP service of this device reachable from the
// internet: the service API keeps the tunnels and gives each an ingress
// port, and the engine listens on that port of its mesh address and passes
// each connection to 127.0.0.1:<local port>. This service creates,
// deletes and switches tunnels at the service, opens and closes the
// matching ingress listeners through the window's `Halvern` client, and
// opens the enabled tunnels' listeners again after the engine restarts.
//
// A change notifier; the tunnel list is replaced, never changed in place.
// Service errors reach the caller unchanged (ApiException). GUI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/halvern/halvern.h"
#include "app/services/api_client.h"
#include "app/services/public_tunnel.h"
#include "app/util/change_notifier.h"
#include "app/util/pending.h"
#include "app/util/ui_clock.h"
#include "base/error.h"

namespace velmora::services {

enum class PublicAccessError { velmoraOffline, listenerFailed, tunnelLimitReached };

class PublicAccessException final : public halvern::ErrorImpl {
 public:
  PublicAccessException(PublicAccessError error, std::string detail) : error(error), detail(std::move(detail)) {}
  // "PublicAccessException(PublicAccessError.<name>): <detail>".
  std::string Message() const override;

  const PublicAccessError error;
  const std::string detail;  // the engine's error, or empty
};

// The engine's answer to opening an ingress listener.
struct OpenResult {
  bool ok = false;
  std::optional<std::string> token, error;
  friend bool operator==(const OpenResult&, const OpenResult&) = default;
};

// A JSON object with "ok" true is ok with its text "token"; anything else
// is not ok with its text "error". A reply that is not a JSON object, or
// whose token or error is not a text, is not ok with neither.
OpenResult parseOpenResult(std::string_view raw);

class PublicAccessService final : public util::ChangeNotifier {
 public:
  static constexpr size_t kMaxTunnels = 15;
  static constexpr std::chrono::seconds kListLimit{3};

  PublicAccessService(ApiClient& api, bridge::Halvern& bridge, util::UiClock& clock);
  ~PublicAccessService() override;

  const std::vector<PublicTunnel>& tunnels() const { return tunnels_; }
  bool loading() const { return loading_; }
  bool canCreateTunnel() const { return tunnels_.size() < kMaxTunnels; }
  // The listener of each tunnel opened since the engine last started.
  const std::map<int64_t, std::string>& ingressTokens() const { return ingressTokens_; }

  // Never fails: a service that cannot answer within 3 s keeps the list.
  util::Pending<util::Unit> refresh();
  // Fails with PublicAccessException, ApiException or the transport's error;
  // a tunnel whose listener the engine refuses is deleted again.
  util::Pending<PublicTunnel> createTunnel(int localPort, const std::string& subdomain);
  util::Pending<util::Unit> deleteTunnel(const PublicTunnel& tunnel);
  // Once the service accepts, the listener follows the flag; the engine's
  // refusal to open one fails as createTunnel does.
  util::Pending<util::Unit> toggleEnabled(const PublicTunnel& tunnel, bool enabled);
  // After the engine (re)started: opens the listeners of the enabled
  // tunnels. Never fails.
  util::Pending<util::Unit> reapplyAll();

 private:
  util::Pending<std::vector<PublicTunnel>> listWithin();
  struct Opened {
    OpenResult result;
    std::string raw;  // the reply as the engine sent it
  };
  util::Pending<Opened> open(const PublicTunnel& tunnel, int localPort);
  // Drops the listener held for the tunnel, ignoring any failure.
  void closeHeld(int64_t tunnelId);
  void replace(const PublicTunnel& tunnel);
  void setLoading(bool loading);
  void notify() const;
  QObject* guard() const { return alive_.get(); }

  ApiClient& api_;
  bridge::Halvern& bridge_;
  util::UiClock& clock_;
  std::unique_ptr<QObject> alive_;
  std::vector<PublicTunnel> tunnels_;
  bool loading_ = false;
  std::map<int64_t, std::string> ingressTokens_;
};

}  // namespace velmora::services
