// File: app/ui/connect/connect_tab.h
//
// `ConnectTab`: the home page's first page. The status card, a sign-in
// link card while the engine offers a login URL (in any state), an error
// banner while there is an error, and shortcuts to the other areas. It
// keeps nothing of its own: every notification of the connection or of the
// public tunnels shows the current state again.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

#include "app/l10n/app_localizations.h"
#include "app/services/google_oauth.h"
#include "app/services/public_access_service.h"
#include "app/state/tunnel_controller.h"
#include "app/ui/account/account_menu.h"
#include "app/ui/account/account_scope.h"
#include "app/ui/connect/connect_details.h"
#include "app/ui/connect/network_toggles.h"
#include "app/ui/connect/status_card.h"

class QLabel;
class QVBoxLayout;

namespace velmora::connect {

struct ConnectTabDeps {
  state::TunnelController& controller;
  state::AppPrefs& prefs;
  bridge::Halvern& halvern;
  services::PublicAccessService& publicAccess;
  services::UrlLauncher& launcher;
  ui::AccountMenuDeps accountMenu;
  std::function<void(int destination)> onNavigate;
  std::function<void()> onOpenPublicAccess;
  std::function<void()> onOpenSettings;
};

// Only https, or http to this machine, may reach the browser: a login URL
// comes from the coordination server.
bool OpensInBrowser(const QUrl& url);

class ConnectTab final : public QWidget {
  Q_OBJECT

 public:
  explicit ConnectTab(ConnectTabDeps deps, QWidget* parent = nullptr);
  ~ConnectTab() override;

  StatusCard* statusCard() const { return card_; }
  NetworkToggles* toggles() const { return toggles_; }
  MeshExecNudge* nudge() const { return nudge_; }
  // While running only.
  DetailsPanel* details() const { return details_; }
  // The error banner's text, empty while none shows.
  QString bannerText() const;
  QWidget* loginCard() const { return loginCard_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void Render();
  void OpenInBrowser();
  QWidget* NewExploreSection();

  ConnectTabDeps d_;
  const l10n::AppLocalizations& texts_;
  util::ChangeNotifier::ListenerId controllerListener_;
  util::ChangeNotifier::ListenerId tunnelsListener_;
  util::ChangeNotifier::ListenerId prefsListener_;
  QPointer<ui::AuthScope> followed_;
  QWidget* headerAction_;
  StatusCard* card_;
  NetworkToggles* toggles_;
  MeshExecNudge* nudge_;
  DetailsPanel* details_ = nullptr;
  QWidget* loginCard_;
  QLabel* loginUrl_;
  QWidget* banner_;
  QLabel* bannerText_;
  LinesTile* publicAccessTile_;
};

// The about dialog, window-modal over `context`.
void showAboutDialog(QWidget* context, const l10n::AppLocalizations& texts);

}  // namespace velmora::connect
