#include "app/window/settings_page.h"

#include <QDesktopServices>
#include <QUrl>

#include <filesystem>
#include <utility>

#include "app/state/rdp_connection_files.h"
#include "app/ui/account/account_menu.h"
#include "app/ui/settings/features_page.h"
#include "app/ui/settings/settings_page.h"
#include "app/util/hostnames.h"
#include "app/util/local_subnets.h"
#include "app/util/logger.h"

namespace velmora::window {
namespace {

settings::FeatureDeps DepsOf(const SettingsWindowDeps& d, const l10n::AppLocalizations& texts) {
  return {d.features,
          d.features.forwards(),
          d.halvern,
          d.prefs,
          texts,
          util::Log(),
          [] { return util::detectLocalSubnets(); },
          [](const QUrl& url) { return QDesktopServices::openUrl(url); }};
}

// Holds a page's texts; a child of the page.
class TextsKeeper final : public QObject {
 public:
  TextsKeeper(Texts texts, QObject* page) : QObject(page), texts_(std::move(texts)) {}

 private:
  Texts texts_;
};

QWidget* Keeping(QWidget* page, Texts texts) {
  new TextsKeeper(std::move(texts), page);
  return page;
}

}  // namespace

WindowFeatures& WindowFeatures::Of(QWidget& home, state::TunnelController& controller, bridge::Halvern& halvern,
                                   state::AppPrefs& prefs, services::PublicAccessService& publicAccess) {
  if (auto* made = home.findChild<WindowFeatures*>(QString(), Qt::FindDirectChildrenOnly)) return *made;
  return *new WindowFeatures(controller, halvern, prefs, publicAccess, &home);
}

WindowFeatures::WindowFeatures(state::TunnelController& controller, bridge::Halvern& halvern, state::AppPrefs& prefs,
                               services::PublicAccessService& publicAccess, QObject* parent)
    : QObject(parent), controller_(controller), tunnels_(publicAccess) {
  listener_ = controller_.AddListener([this] { NotifyListeners(); });
  // Removing a Remote Desktop forward takes the .rdp files it leaves along.
  forwards_ = std::make_unique<settings::MappingForwards>(
      halvern, prefs, *this,
      [&prefs] {
        if (const halvern::Result<std::filesystem::path> folder = state::rdpFilesFolder(); folder.ok()) {
          (void)state::pruneOrphanRdpFilesIn(prefs, *folder);
        }
        return util::Pending<util::Unit>::Ready(util::Unit());
      },
      [] { return util::Timestamp::Now(); });
}

WindowFeatures::~WindowFeatures() {
  forwards_.reset();
  controller_.RemoveListener(listener_);
}

QWidget* NewSettingsPage(const SettingsWindowDeps& d, Texts texts) {
  std::function<QWidget*()> accountButton;
  if (d.auth != nullptr) {
    accountButton = [auth = d.auth, t = texts.get()]() -> QWidget* {
      auto* button = new ui::AccountMenuButton(
          {*auth, *t, [] { return QString::fromStdString(util::defaultDeviceName()); }}, false);
      button->setObjectName("settings.accountButton");
      return button;
    };
  }
  return Keeping(new settings::SettingsPage({DepsOf(d, *texts), d.theme, d.locale, d.startup, d.updates,
                                             std::move(accountButton)}),
                 texts);
}

QWidget* NewFeaturesPage(const SettingsWindowDeps& d, Texts texts, std::function<void()> onOpenPublicAccess) {
  return Keeping(new settings::FeaturesPage(DepsOf(d, *texts), std::move(onOpenPublicAccess)), texts);
}


QWidget* NewPublicAccessPage(const SettingsWindowDeps& d, Texts texts, std::function<void()> onBack, bool connected,
                             std::function<void()> onGoToConnect) {
  auto* page = new settings::PublicAccessPage(
      {d.features.tunnels(), *texts, [](const QUrl& url) { return QDesktopServices::openUrl(url); }}, std::move(onBack),
      connected, std::move(onGoToConnect));
  return Keeping(page, texts);
}

}  // namespace velmora::window
