// File: app/ui/settings/network_access_card.h
//
// `NetworkAccessCard` ("Network access"): which local networks this device
// shares with the corvnet (`ShareLocalNetworkRoutes`: the shared networks
// as chips, suggestions from this machine's networks and a built-in list,
// and a custom network through `CustomCidrDialog`), whether it offers
// itself as an exit node and whether it accepts the routes other devices
// share. Choices are stored first, and sent to the engine at once while
// the tunnel runs; the switches then show the engine's values. Each of
// the three parts has its own busy flag. GUI thread only.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "app/ui/settings/feature_deps.h"
#include "app/ui/settings/setting_rows.h"

class QLabel;

namespace velmora::settings {

// "Add a custom CIDR": answers the trimmed text of a valid network, or
// none when cancelled.
class CustomCidrDialog final : public QDialog {
  Q_OBJECT

 public:
  static util::Pending<std::optional<std::string>> Ask(QWidget* parent, const l10n::AppLocalizations& texts);

  QLineEdit* field() const { return field_; }
  const std::optional<std::string>& errorCode() const { return error_; }
  void submit();

 private:
  CustomCidrDialog(QWidget* parent, const l10n::AppLocalizations& texts);

  QLineEdit* field_;
  QLabel* errorLabel_;
  std::optional<std::string> error_;
  std::optional<std::string> accepted_;
};

class ShareLocalNetworkRoutes final : public QWidget {
  Q_OBJECT

 public:
  explicit ShareLocalNetworkRoutes(FeatureDeps deps, QWidget* parent = nullptr);
  ~ShareLocalNetworkRoutes() override;

  bool busy() const { return busy_; }
  // The engine's shared networks while the tunnel runs, else the stored.
  std::vector<std::string> current() const;
  util::Pending<util::Unit> add(const std::string& cidr);
  util::Pending<util::Unit> remove(const std::string& cidr);
  util::Pending<util::Unit> addCustom();

 private:
  util::Pending<util::Unit> Push(std::vector<std::string> routes);
  void Render();

  FeatureDeps d_;
  bool busy_ = false;
  std::vector<std::string> detected_;
  util::ChangeNotifier::ListenerId connectionListener_, prefsListener_;
  ContentHolder* holder_;
};

class NetworkAccessCard final : public QWidget {
  Q_OBJECT

 public:
  explicit NetworkAccessCard(FeatureDeps deps, QWidget* parent = nullptr);
  ~NetworkAccessCard() override;

  util::Pending<util::Unit> toggleExit(bool on);
  util::Pending<util::Unit> toggleAccept(bool on);

 private:
  void Render();

  FeatureDeps d_;
  bool exitBusy_ = false;
  bool acceptBusy_ = false;
  util::ChangeNotifier::ListenerId connectionListener_;
  ShareLocalNetworkRoutes* routes_;
  ContentHolder* switches_;
};

}  // namespace velmora::settings
