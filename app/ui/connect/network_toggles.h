// File: app/ui/connect/network_toggles.h
//
// Two controls of the status card: the network toggles (system TUN mode,
// and the local proxy as the system proxy) and the one-time hint that lets
// the user's other devices run commands on this one. Both act through the
// preferences and the engine.
#pragma once

#include <QWidget>

#include <functional>
#include <optional>

#include "app/bridge/halvern/halvern.h"
#include "app/l10n/app_localizations.h"
#include "app/state/app_prefs.h"
#include "app/state/tunnel_controller.h"
#include "app/ui/account/form_parts.h"
#include "app/ui/kit/switch.h"

class QLabel;

namespace velmora::connect {

class NetworkToggles final : public QWidget {
  Q_OBJECT

 public:
  NetworkToggles(bridge::Halvern& halvern, state::AppPrefs& prefs, state::TunnelController& controller,
                 const l10n::AppLocalizations& texts, QWidget* parent = nullptr);
  ~NetworkToggles() override;

  kit::Switch* tunSwitch() const { return tun_; }
  kit::Switch* proxySwitch() const { return proxy_; }
  bool busy() const { return busy_; }
  // The system-proxy change, also when the switch would not allow it.
  void ToggleSystemProxy(bool on);

 private:
  void ToggleTun(bool on);
  void RefreshProxyStatus();
  void Render();

  bridge::Halvern& halvern_;
  state::AppPrefs& prefs_;
  state::TunnelController& controller_;
  const l10n::AppLocalizations& texts_;
  bridge::ProxyStatus proxyStatus_;
  bool busy_ = false;
  bool refreshing_ = false;
  util::ChangeNotifier::ListenerId prefsListener_;
  util::ChangeNotifier::ListenerId controllerListener_;
  kit::Switch* tun_;
  kit::Switch* proxy_;
  QLabel* proxyHint_;
  QLabel* proxyLabel_;
};

class MeshExecNudge final : public QFrame {
  Q_OBJECT

 public:
  MeshExecNudge(bridge::Halvern& halvern, state::AppPrefs& prefs, const l10n::AppLocalizations& texts,
                std::function<void()> onLearnMore, QWidget* parent = nullptr);
  ~MeshExecNudge() override;

  // Whether the hint is due: not seen, and the service not known to run.
  bool due() const;
  bool busy() const { return busy_; }

 private:
  void Enable();
  void Render();

  bridge::Halvern& halvern_;
  state::AppPrefs& prefs_;
  const l10n::AppLocalizations& texts_;
  std::optional<bool> running_;
  bool busy_ = false;
  util::ChangeNotifier::ListenerId prefsListener_;
  ui::BusyButton* enable_;
};

}  // namespace velmora::connect
