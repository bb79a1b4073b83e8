#include "app/window/devices_page.h"

#include <QVBoxLayout>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state/ping_state_store.h"
#include "app/state/rdp_connection_files.h"
#include "app/ui/devices/app_backends.h"
#include "app/ui/devices/peers_page.h"
#include "app/ui/remote_desktop/rdp_bookmark.h"
#include "app/ui/remote_desktop/rdp_files.h"
#include "app/ui/remote_desktop/remote_desktop.h"
#include "app/util/logger.h"
#include "app/util/reveal_file.h"
#include "app/window/child_windows.h"

namespace velmora::window {
namespace {

using bridge::PeerInfo;
using devices::AccountService;
using devices::ControllerConnection;
using halvern::Result;
using util::Pending;
using util::Unit;

class ChildWindows final : public devices::DeviceWindows {
 public:
  explicit ChildWindows(WindowRegistry& windows) : windows_(windows) {}

  void openFileBrowser(const PeerInfo& peer) override { Report("file-browser", OpenFileBrowserWindow(windows_, peer)); }
  void openTerminal(const PeerInfo& peer) override { Report("ssh", OpenSshWindow(windows_, peer)); }
  Pending<bool> revealInFileManager(const QString& path) override { return util::revealInFileManager(path); }

 private:
  static void Report(const char* type, const Result<int64_t>& opened) {
    if (!opened.ok()) util::Log().Warning(std::string("devices: opening a ") + type + " window failed: " + opened.error().Message());
  }
  WindowRegistry& windows_;
};

// The launcher of the remote_desktop package, the built-in viewer being
// the registry's desk window.
class WindowRemoteDesktop final : public devices::DeviceRemoteDesktop {
 public:
  WindowRemoteDesktop(const DevicesPageDeps& d)
      : deps_{d.halvern,
              d.prefs,
              d.clock,
              launcher_,
              [&windows = d.windows, &api = d.services.api()](const PeerInfo& peer, const std::string& dial) {
                const Result<int64_t> opened = OpenDeskWindow(windows, peer, dial, api.token());
                if (!opened.ok()) util::Log().Warning("devices: opening a desk window failed: " + opened.error().Message());
              },
              &state::rdpFilesFolder,
              qEnvironmentVariable("HOME").toStdString()} {}

  Pending<Unit> launch(QWidget* context, const remote_desktop::RemoteDesktopKind& kind, const PeerInfo& peer) override {
    return remote_desktop::launchRemoteDesktop(context, deps_, kind, peer);
  }
  Pending<Unit> launchRdpWithGuide(QWidget* context, const PeerInfo& peer) override {
    return remote_desktop::launchRdpWithGuide(context, deps_, peer);
  }
  Pending<bool> exportRdpFile(QWidget* context, const remote_desktop::RemoteDesktopKind& kind,
                              const PeerInfo& peer) override {
    return remote_desktop::exportRdpFile(context, deps_, kind, peer);
  }
  std::optional<std::filesystem::path> rdpFileForPeer(const PeerInfo& peer) override {
    return remote_desktop::rdpFileForPeer(peer);
  }
  bool importRdpFile(const std::filesystem::path& file) override {
    return remote_desktop::importRdpFileWithRemmina(launcher_, file);
  }

 private:
  remote_desktop::DesktopLauncher launcher_;
  remote_desktop::RemoteDesktopDeps deps_;
};

// The page with what it runs on; the page goes first.
class DevicesHolder final : public QWidget {
 public:
  DevicesHolder(const DevicesPageDeps& d, shell::HomePage& home, std::shared_ptr<const l10n::AppLocalizations> texts)
      : texts_(std::move(texts)),
        connection_(d.controller, d.halvern),
        service_(d.services),
        windows_(d.windows),
        remoteDesktop_(d),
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
                                    [] { return util::Timestamp::Now(); }, util::Log(), remoteDesktop_},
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
  WindowRemoteDesktop remoteDesktop_;
  state::PingStateStore pings_;
  devices::PeersPage* page_;
};

}  // namespace

QWidget* NewDevicesPage(const DevicesPageDeps& deps, shell::HomePage& home,
                        std::shared_ptr<const l10n::AppLocalizations> texts) {
  return new DevicesHolder(deps, home, std::move(texts));
}

}  // namespace velmora::window
