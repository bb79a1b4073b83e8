#include "app/window/devices_page.h"

#include <QVBoxLayout>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state/ping_state_store.h"
#include "app/ui/devices/devices_deps.h"
#include "app/ui/devices/peers_page.h"
#include "app/util/logger.h"
#include "app/util/reveal_file.h"
#include "app/window/child_windows.h"

namespace velmora::window {
namespace {

using bridge::PeerInfo;
using halvern::Result;
using util::Pending;
using util::Unit;

class ControllerConnection final : public devices::DevicesConnection {
 public:
  ControllerConnection(state::TunnelController& controller, bridge::Halvern& halvern)
      : controller_(controller), halvern_(halvern) {
    listener_ = controller_.AddListener([this] { NotifyListeners(); });
  }
  ~ControllerConnection() override { controller_.RemoveListener(listener_); }

  const bridge::TunnelStatus& status() const override { return controller_.status(); }
  const bridge::SelfStatus& selfStatus() const override { return controller_.selfStatus(); }
  std::string effectiveExitNodeID() const override { return controller_.effectiveExitNodeID(); }
  Pending<std::optional<bridge::BridgeError>> setExitNode(std::optional<std::string> id) override {
    return controller_.setExitNode(std::move(id));
  }
  Pending<std::vector<PeerInfo>> enginePeers() override {
    return Pending<std::vector<PeerInfo>>::Of(&alive_, [this](QObject* ctx, auto done) { halvern_.peers(ctx, done); });
  }
  Pending<bridge::WakePeerResult> wakePeer(const std::string& mac) override {
    return Pending<bridge::WakePeerResult>::Of(&alive_,
                                               [this, mac](QObject* ctx, auto done) { halvern_.wakePeer(mac, ctx, done); });
  }

 private:
  state::TunnelController& controller_;
  bridge::Halvern& halvern_;
  util::ChangeNotifier::ListenerId listener_;
  QObject alive_;
};

class AccountService final : public devices::DevicesService {
 public:
  explicit AccountService(services::AppServices& s) : api_(s.api()), auth_(s.auth()) {
    listener_ = auth_.listen([this](services::AuthEvent e) {
      if (e != services::AuthEvent::signedIn) return;
      const auto copy = signedIn_;
      for (const auto& entry : copy) entry.second();
    });
  }
  ~AccountService() override { auth_.unlisten(listener_); }

  Pending<std::vector<PeerInfo>> getMyNodes(bool force) override { return api_.getMyNodes(force); }
  Pending<Unit> deleteMyNode(const std::string& id) override { return api_.deleteMyNode(id); }
  Pending<std::vector<services::NodeShare>> getMyShares() override { return api_.getMyShares(); }
  Pending<services::NodeShare> createMyNodeShare(const std::string& nodeId, const std::string& duration,
                                                 const std::string& email) override {
    return api_.createMyNodeShare(nodeId, duration, email);
  }
  Pending<Unit> revokeMyShare(int64_t id) override { return api_.revokeMyShare(id); }
  Pending<Unit> logout() override { return auth_.logout(); }
  int onSignedIn(std::function<void()> fn) override {
    signedIn_.emplace(++next_, std::move(fn));
    return next_;
  }
  void removeSignedIn(int id) override { signedIn_.erase(id); }

 private:
  services::ApiClient& api_;
  services::AuthService& auth_;
  int listener_;
  std::map<int, std::function<void()>> signedIn_;
  int next_ = 0;
};

class ChildWindows final : public devices::DeviceWindows {
 public:
  ChildWindows(WindowRegistry& windows, services::ApiClient& api) : windows_(windows), api_(api) {}

  void openFileBrowser(const PeerInfo& peer) override { Report("file-browser", OpenFileBrowserWindow(windows_, peer)); }
  void openTerminal(const PeerInfo& peer) override { Report("ssh", OpenSshWindow(windows_, peer)); }
  void openDesktop(const PeerInfo& peer) override {
    Report("desk", OpenDeskWindow(windows_, peer, peer.primaryAddress(), api_.token()));
  }
  Pending<bool> revealInFileManager(const QString& path) override { return util::revealInFileManager(path); }

 private:
  static void Report(const char* type, const Result<int64_t>& opened) {
    if (!opened.ok()) util::Log().Warning(std::string("devices: opening a ") + type + " window failed: " + opened.error().Message());
  }
  WindowRegistry& windows_;
  services::ApiClient& api_;
};

// The page with what it runs on; the page goes first.
class DevicesHolder final : public QWidget {
 public:
  DevicesHolder(const DevicesPageDeps& d, shell::HomePage& home, std::shared_ptr<const l10n::AppLocalizations> texts)
      : texts_(std::move(texts)),
        connection_(d.controller, d.halvern),
        service_(d.services),
        windows_(d.windows, d.services.api()),
        pings_([&halvern = d.halvern, this](const std::string& address, std::chrono::milliseconds limit) {
          return Pending<state::PingResult>::Of(&alive_, [&halvern, address, limit](QObject* ctx, auto done) {
            halvern.ping(address, bridge::Timeout(limit), ctx, [done](Result<bridge::PingResult> r) {
              if (!r.ok()) return done(r.error());
              done(state::PingResult{r->ok, r->latencyMs, r->via, r->error});
            });
          });
        }) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    page_ = new devices::PeersPage({connection_, service_, windows_, d.prefs, pings_, d.clock, *texts_,
                                    [] { return util::Timestamp::Now(); }, util::Log()},
                                   &home.searchFocus(), this);
    layout->addWidget(page_);
  }
  ~DevicesHolder() override { delete page_; }

 private:
  std::shared_ptr<const l10n::AppLocalizations> texts_;
  QObject alive_;
  ControllerConnection connection_;
  AccountService service_;
  ChildWindows windows_;
  state::PingStateStore pings_;
  devices::PeersPage* page_;
};

}  // namespace

QWidget* NewDevicesPage(const DevicesPageDeps& deps, shell::HomePage& home,
                        std::shared_ptr<const l10n::AppLocalizations> texts) {
  return new DevicesHolder(deps, home, std::move(texts));
}

}  // namespace velmora::window
