// File: app/ui/shell/home_page.h
//
// `HomePage`: the main window's screen once there is a service identity.
// Five pages (connect, devices, messages, features, preferences), kept
// alive for the page's life, switched by a sidebar from 520 logical pixels
// and by a bottom bar below; the public access page as an overlay over the
// content (a pushed page in the narrow layout); Ctrl+, Ctrl+F and Escape;
// the unseen-files badge. Its own parts rebuild at most every 500 ms from
// the connection's notifications, and once more after the last of a burst.
#pragma once

#include <QPointer>
#include <QShortcut>
#include <QStackedWidget>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "app/services/api_client.h"
#include "app/services/auth_service.h"
#include "app/state/app_prefs.h"
#include "app/state/locale_controller.h"
#include "app/state/theme_controller.h"
#include "app/state/tunnel_control.h"
#include "app/ui/shell/home_nav.h"
#include "app/ui/shell/placeholder_pages.h"
#include "app/util/trailing_throttle.h"
#include "app/util/ui_clock.h"

namespace velmora::shell {

class HomePage;

struct HomeDeps {
  state::TunnelControl& controller;
  state::ThemeController& theme;
  state::LocaleController& locale;
  state::AppPrefs& prefs;
  services::ApiClient* api;  // the account's devices; may be null
  util::UiClock& clock;
  // The first page, made with the home page's own actions; made again on a
  // change of language.
  std::function<QWidget*(HomePage& home)> connectPage;
  // The devices page, likewise; none: the plain device list.
  std::function<QWidget*(HomePage& home)> devicesPage;
  // The messages page, likewise; none: a placeholder.
  std::function<QWidget*(HomePage& home)> messagesPage;
  // The preferences page, made like the first; none: its title alone.
  std::function<QWidget*(HomePage& home)> settingsPage;
  // Run once after the page's first frame, while it lives: the automatic
  // update check.
  std::function<void(QWidget* home)> afterFirstFrame;
  // The features page, likewise; none: its title alone.
  std::function<QWidget*(HomePage& home)> featuresPage;
  // The public access page, made again when the tunnel's running state
  // changes; onBack none: a pushed page that its own back button pops.
  // None: its title alone.
  std::function<QWidget*(HomePage& home, std::function<void()> onBack, bool connected,
                         std::function<void()> onGoToConnect)>
      publicAccessPage;
  // Behind the sidebar's account menu; none: the sidebar shows this
  // device's name alone.
  services::AuthService* auth = nullptr;
};

class HomePage final : public QWidget {
  Q_OBJECT

 public:
  explicit HomePage(HomeDeps deps, QWidget* parent = nullptr);
  ~HomePage() override;

  int currentIndex() const { return index_; }
  bool overlayOpen() const { return overlay_; }
  bool wideLayout() const { return wide_; }
  int rebuilds() const { return rebuilds_; }
  const BadgeCounts& badges() const { return badges_; }
  SearchFocusSignal& searchFocus() { return search_; }
  HomeSidebar* sidebar() const { return sidebar_; }
  HomeNavBar* navBar() const { return navBar_; }
  // The page of that index once built, else null.
  QWidget* page(int index) const { return pages_[index]; }

  // The sidebar's choice: that page, and the overlay closed.
  void selectFromSidebar(int index);
  // The bottom bar's choice: that page; the overlay stays as it is.
  void selectFromBar(int index);
  void openPublicAccess();
  void goToConnect();
  void closeOverlay();
  void openSettings();
  void focusPeerSearch();
  void escapeBack();
  // The pages again, in the window's current language.
  void relabel();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildPages();
  void Rebuild();
  void ApplyLayout();
  void PlaceContent();
  void ShowOverlay(bool show);
  bool WindowIsWide() const;
  QWidget* NewPublicAccess(std::function<void()> onBack);
  // Replaces the overlay page when the running state it was made for has
  // changed.
  void RefreshOverlayPage();
  // Hides a page made in the old language and deletes it once control is
  // back in the event loop: the change of language may come from inside it
  // (the language tile of the settings page).
  void Retire(QWidget* page);
  // The sidebar's account button, in the window's current language.
  void PlaceAccountButton();

  HomeDeps d_;
  int index_ = 0;
  bool overlay_ = false;
  bool wide_ = true;
  int rebuilds_ = 0;
  BadgeCounts badges_;
  SearchFocusSignal search_;
  std::array<QWidget*, kHomeDestCount> pages_{};
  HomeSidebar* sidebar_;
  HomeNavBar* navBar_;
  QWidget* content_;
  QStackedWidget* stack_;
  QWidget* overlayPage_ = nullptr;
  std::vector<QPointer<QWidget>> retired_;
  bool overlayConnected_ = false;
  util::ChangeNotifier::ListenerId listener_;
  util::TrailingThrottle throttle_;
};

}  // namespace velmora::shell
