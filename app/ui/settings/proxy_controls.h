// File: app/ui/settings/proxy_controls.h
//
// `ProxyControls`: the local proxy's rows of the "Access methods" card: its
// on/off switch, its listen port (a change restarts a running proxy) and
// the switch that makes it the system proxy. Each choice is stored first
// and applied at once while the tunnel runs; the connection applies the
// stored ones after the next connect. Stops and starts of the proxy run
// one at a time (ProxyRestarts). GUI thread only; engine calls are guarded
// on the controls.
#pragma once

#include <QLineEdit>
#include <QWidget>

#include <optional>

#include "app/ui/settings/feature_deps.h"
#include "app/ui/settings/proxy_restarts.h"
#include "app/ui/settings/setting_rows.h"

class QLabel;

namespace velmora::settings {

class ProxyControls final : public QWidget {
  Q_OBJECT

 public:
  explicit ProxyControls(FeatureDeps deps, QWidget* parent = nullptr);
  ~ProxyControls() override;

  QLineEdit* portField() const { return port_; }
  bool restarting() const { return restarts_.running(); }
  const std::optional<bridge::ProxyStatus>& proxyStatus() const { return status_; }

  util::Pending<util::Unit> toggleEnabled(bool on);
  void applyPortFromField();
  util::Pending<util::Unit> toggleSystemProxy(bool on, bool silent = false);

 private:
  void Refresh();
  void Render();
  // Brings the engine's proxy to the stored choice: stopped when off,
  // (re)started with the stored mode and address when on.
  util::Pending<util::Unit> Restart();

  FeatureDeps d_;
  std::optional<bridge::ProxyStatus> status_;
  bool systemBusy_ = false;
  bool portChanged_ = false;  // a restart for a new port is due
  std::optional<QString> error_;
  util::ChangeNotifier::ListenerId listener_;
  ProxyRestarts restarts_;
  ContentHolder* enabledRow_;
  ContentHolder* systemRow_;
  QLabel* portSubtitle_;
  QLineEdit* port_;
  QLabel* error_label_;
};

}  // namespace velmora::settings
