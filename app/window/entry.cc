#include "app/window/entry.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QSslCertificate>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

#include "app/bridge/halvern/halvern.h"
#include "app/l10n/localization_scope.h"
#include "app/l10n/window_localizations.h"
#include "app/services/app_services.h"
#include "app/services/desktop_startup_service.h"
#include "app/services/google_oauth.h"
#include "app/state/app_prefs.h"
#include "app/state/controller_tunnel.h"
#include "app/state/locale_controller.h"
#include "app/state/messages_store.h"
#include "app/state/rdp_connection_files.h"
#include "app/state/theme_controller.h"
#include "app/ui/kit/app_appearance.h"
#include "app/ui/kit/desktop_color_scheme.h"
#include "app/ui/remote_desktop/remote_desktop.h"
#include "app/ui/shell/velmora_app.h"
#include "app/ui/update/update_flow.h"
#include "app/util/logger.h"
#include "app/util/pref_store.h"
#include "app/window/child_windows.h"
#include "app/window/connect_page.h"
#include "app/window/devices_page.h"
#include "app/window/main_connection.h"
#include "app/window/messages_page.h"
#include "app/window/open_window_request.h"
#include "app/window/settings_page.h"
#include "app/window/shared_prefs.h"
#include "app/window/window_rpc.h"
#include "app/window/window_tun_group.h"
#include "host/runner/launch_at_login.h"

namespace velmora::window {
namespace {

// The desk window's "Open system client": the launcher with the peer's
// system kind, through the window's own engine instance.
OpenSystemClient SystemClientOpener(int64_t token, util::UiClock& clock) {
  return [token, &clock](QWidget* context, const bridge::PeerInfo& peer, state::AppPrefs& prefs) {
    static remote_desktop::DesktopLauncher launcher;
    const remote_desktop::RemoteDesktopDeps deps{bridge::Halvern::instance(token),
                                                 prefs,
                                                 clock,
                                                 launcher,
                                                 // The system kind never opens the built-in viewer.
                                                 [](const bridge::PeerInfo&, const std::string&) {},
                                                 &state::rdpFilesFolder,
                                                 qEnvironmentVariable("HOME").toStdString()};
    (void)remote_desktop::launchSystemRemoteDesktop(context, deps, peer);
  };
}

using util::Pending;
using util::Unit;

constexpr QSize kMinimumMain{365, 480};

QList<QSslCertificate> ReadRoots(const std::string& path) {
  if (path.empty()) return {};
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) {
    util::Log().Warning("extra CA " + path + " cannot be read");
    return {};
  }
  return QSslCertificate::fromData(f.readAll(), QSsl::Pem);
}


// The main window's engine: what the bootstrap loaded, and the root once
// it is ready. Empty (the window is still hidden) until then.
class MainEngine final : public QWidget {
 public:
  MainEngine(channel::Window& window, util::UiClock& clock, EntryWindows& windows, std::string openWindow)
      : window_(window.weak_from_this()), clock_(clock), windows_(windows), openWindow_(std::move(openWindow)) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    // The runner puts this content into its window once made.
    QTimer::singleShot(0, this, [this] { Bootstrap(); });
  }
  // The root's connection holds the stores below: it goes first.
  ~MainEngine() override { delete root_; }

 private:
  void Bootstrap() {
    services::AppServices& s = services::AppServices::of(0);
    s.bootstrap().Then(this, [this, &s](const halvern::Result<Unit>&) {
      s.primeDeviceName().Then(this, [this](const halvern::Result<std::string>&) { LoadStores(); });
    });
  }

  void LoadStores() {
    store_ = OpenSharedPrefs();
    theme_ = state::ThemeController::load(store_);
    prefs_ = state::AppPrefs::load(store_);
    locale_ = state::LocaleController::load(store_);
    l10n::LocalizationScope::Install(this, l10n::resolveLocalizations(locale_->locale()));
    desktop_ = std::make_unique<kit::DesktopColorScheme>();
    appearance_ = std::make_unique<kit::AppAppearance>(*qApp, *theme_, *desktop_);
    startup_ = std::make_unique<services::DesktopStartupService>(
        store_, [window = window_](const std::string& method, channel::Value args) {
          util::Completer<channel::MethodResult> done;
          if (auto w = window.lock()) {
            w->InvokeMethod(runner::kLaunchAtLoginChannel, {method, std::move(args)},
                            [done](const channel::MethodResult& r) { done(r); });
          } else {
            done(channel::MethodResult::Error("window_closed", "the main window has closed"));
          }
          return done.pending();
        });
    startup_->sync().Then(this, [this](const halvern::Result<Unit>&) {
      startup_->wasLaunchedAtLogin().Then(this, [this](halvern::Result<bool> atLogin) {
        if (atLogin.ok() && *atLogin) util::Log().Info("launched at login");
        ReadStatusAndUser();
      });
    });
  }

  void ReadStatusAndUser() {
    auto pendingUser = services::AppServices::of(0).auth().currentUser();
    bridge::Halvern::instance(0).status(this, [this, pendingUser](halvern::Result<bridge::TunnelStatus> status) {
      bridge::TunnelStatus initial = status.ok() ? *status : bridge::TunnelStatus{};
      pendingUser.Then(this, [this, initial](halvern::Result<std::optional<services::AuthUser>> user) {
        RegisterAndShow(initial, user.ok() ? *user : std::nullopt);
      });
    });
  }

  void RegisterAndShow(bridge::TunnelStatus status, std::optional<services::AuthUser> user) {
    bridge::Halvern& halvern = bridge::Halvern::instance(0);
    messages_ = state::PersistedMessagesStore::load(store_);
    RegisterFileBrowserRpcHandler(*windows_.hub, *windows_.registry, halvern, messages_.get());
    RegisterSshRpcHandler(*windows_.hub, halvern);
    RegisterShellRpcHandler(*windows_.hub);
    halvern.attachDeskEngine(0, this, [](halvern::Error err) {
      if (err) util::Log().Warning("attachDeskEngine(0): " + err.Message());
    });
    SetUpWindow();

    services::AppServices& s = services::AppServices::of(0);
    auto controller = NewMainConnection(halvern, s, *prefs_, clock_, *messages_, std::move(status));
    launcher_ = services::NewDesktopUrlLauncher();
    const ConnectPageDeps connectDeps{controller->controller(), *prefs_, halvern, s, *launcher_};
    const DevicesPageDeps devicesDeps{controller->controller(), *prefs_, halvern, s, *windows_.registry, clock_};
    const MessagesPageDeps messagesDeps{*controller, controller->controller(), halvern, *messages_, s.api()};
    WindowRegistry* registry = windows_.registry.get();
    // An accepted update ends the process at once, without disconnecting:
    // the helper installs the release once this process has gone.
    const update::UpdateFlowDeps updates{.halvern = &halvern,
                                         .closeAllSubWindows = [registry] { CloseAllSubWindows(*registry); }};
    state::TunnelController& tunnel = controller->controller();
    const auto settingsDeps = [this, h = &halvern, t = &tunnel, svc = &s, updates](shell::HomePage& home) {
      return SettingsWindowDeps{WindowFeatures::Of(home, *t, *h, *prefs_, svc->publicAccess()), *h, *prefs_, *theme_,
                                *locale_, *startup_, updates, &svc->auth()};
    };
    root_ = new shell::VelmoraApp(
        {*theme_, *prefs_, *locale_, s, halvern, clock_, std::move(controller), std::move(user), windows_.tray,
         [registry] {
           CloseAllSubWindows(*registry);
           return Pending<Unit>::Ready(Unit{});
         },
         [this, connectDeps](shell::HomePage& home) {
           return NewConnectPage(connectDeps, home, l10n::resolveLocalizations(locale_->locale()));
         },
         [this, devicesDeps](shell::HomePage& home) {
           return NewDevicesPage(devicesDeps, home, l10n::resolveLocalizations(locale_->locale()));
         },
         [messagesDeps](shell::HomePage&) { return NewMessagesPage(messagesDeps); },
         [this, settingsDeps](shell::HomePage& home) {
           return NewSettingsPage(settingsDeps(home), l10n::resolveLocalizations(locale_->locale()));
         },
         [this, updates](QWidget* home) {
           update::maybeAutoCheckOnLaunch(home, *prefs_, updates);
           if (ShouldOfferHelperGroup(prefs_->useSystemTun())) OfferHelperGroup(home);
         },
         [this, settingsDeps](shell::HomePage& home) {
           return NewFeaturesPage(settingsDeps(home), l10n::resolveLocalizations(locale_->locale()),
                                  [&home] { home.openPublicAccess(); });
         },
         [this, settingsDeps](shell::HomePage& home, std::function<void()> onBack, bool connected,
                              std::function<void()> onGoToConnect) {
           return NewPublicAccessPage(settingsDeps(home), l10n::resolveLocalizations(locale_->locale()),
                                      std::move(onBack), connected, std::move(onGoToConnect));
         }});
    layout_->addWidget(root_);
    if (!openWindow_.empty()) {
      if (std::optional<OpenWindowTarget> target = ParseOpenWindowTarget(openWindow_)) {
        openRequest_ = std::make_unique<OpenWindowRequest>(
            *target, *windows_.registry, halvern, [&s] { return s.api().token(); },
            [&s] { return s.api().getMyNodes(); });
      } else {
        util::Log().Warning("--open-window wants desk|ssh|file-browser:HOST, not " + openWindow_);
      }
    }
  }

  void SetUpWindow() {
    QWidget* top = window();
    top->setMinimumSize(kMinimumMain);
    top->resize(QSize(static_cast<int>(prefs_->windowWidth()), static_cast<int>(prefs_->windowHeight()))
                    .expandedTo(kMinimumMain));
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      top->move(screen->availableGeometry().center() - top->rect().center());
    }
  }

  const std::weak_ptr<channel::Window> window_;
  util::UiClock& clock_;
  EntryWindows& windows_;
  QVBoxLayout* layout_;
  std::shared_ptr<util::PrefStore> store_;
  std::unique_ptr<state::ThemeController> theme_;
  std::unique_ptr<state::AppPrefs> prefs_;
  std::unique_ptr<state::LocaleController> locale_;
  std::unique_ptr<kit::DesktopColorScheme> desktop_;
  std::unique_ptr<kit::AppAppearance> appearance_;
  std::unique_ptr<services::DesktopStartupService> startup_;
  std::unique_ptr<services::UrlLauncher> launcher_;
  std::unique_ptr<state::PersistedMessagesStore> messages_;
  // The tray's quit may delete it first.
  QPointer<shell::VelmoraApp> root_;
  const std::string openWindow_;
  std::unique_ptr<OpenWindowRequest> openRequest_;
};

}  // namespace

AppEntry::AppEntry(bridge::LaunchOptions launch)
    : controlUrl_(launch.controlURL.empty() ? bridge::BuiltInControlURL() : launch.controlURL),
      openWindow_(launch.openWindow),
      extraCA_(launch.extraCA) {
  services::AppServicesConfig config;
  config.baseUrl = controlUrl_;
  if (!launch.oauthConfig.empty()) {
    halvern::Result<services::OAuthConfig> oauth = services::OAuthConfig::Load(launch.oauthConfig);
    if (oauth.ok()) {
      config.oauth = *oauth;
    } else {
      util::Log().Warning("oauth config: " + oauth.error().Message());
    }
  }
  config_ = std::move(config);
  runner::SetRootFactory([this](const runner::WindowContext& c) { return MakeRoot(c); });
}

AppEntry::~AppEntry() { runner::SetRootFactory({}); }

void AppEntry::Started(runner::WindowHost& windows, runner::TrayBackend& tray,
                       std::shared_ptr<channel::MainQueue> main) {
  // Before the main root's first event makes the services.
  config_.extraRoots = ReadRoots(extraCA_);
  services::AppServices::Configure(std::move(config_));
  windows_.tray = &tray;
  windows_.registry = std::make_unique<WindowRegistry>(windows, main);
  windows_.hub = std::make_unique<WindowChannelHub>(std::move(main));
  // The runner owns the channel host for as long as any window lives.
  bridge::Halvern::Attach(std::shared_ptr<channel::ChannelHost>(std::shared_ptr<void>(), &windows.channels()),
                          controlUrl_);
}

QWidget* AppEntry::MakeRoot(const runner::WindowContext& c) {
  if (c.main) return new MainEngine(c.window, clock_, windows_, openWindow_);
  if (!windows_.registry || !TryGetChildWindowArgs(*windows_.registry, c.token)) return nullptr;
  return RunChildWindow(*windows_.registry, *windows_.hub, c.token, c.arguments, c.textures,
                        SystemClientOpener(c.token, clock_));
}

}  // namespace velmora::window
