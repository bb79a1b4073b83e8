// File: app/ui/settings/desk_host_card.h
//
// `DeskStreamHostCard` ("Remote control"): switches the engine's desktop
// host and always shows the engine's state, read on creation and on every
// notification of the connection. Turning it on stores the wish first and
// takes it back only when the call fails; turning it off stores it once the
// engine answered. After a start it checks that remote input is possible
// (on Linux: the display offers XTEST). While hosting, `DeskHostViewersPanel`
// lists who is watching, with a Disconnect for each. GUI thread only.
#pragma once

#include <QWidget>

#include <optional>
#include <vector>

#include "app/ui/settings/feature_deps.h"
#include "app/ui/settings/setting_rows.h"

namespace velmora::settings {

class DeskHostViewersPanel final : public QWidget {
  Q_OBJECT

 public:
  explicit DeskHostViewersPanel(FeatureDeps deps, QWidget* parent = nullptr);

  const std::vector<bridge::DeskViewerInfo>& viewers() const { return viewers_; }
  util::Pending<util::Unit> kick(const bridge::DeskViewerInfo& viewer);

 private:
  util::Pending<util::Unit> Refresh();
  void Render();

  FeatureDeps d_;
  std::vector<bridge::DeskViewerInfo> viewers_;
  std::optional<int64_t> kicking_;
  bridge::Subscription subscription_;
  ContentHolder* holder_;
};

class DeskStreamHostCard final : public QWidget {
  Q_OBJECT

 public:
  explicit DeskStreamHostCard(FeatureDeps deps, QWidget* parent = nullptr);
  ~DeskStreamHostCard() override;

  bool busy() const { return busy_; }
  util::Pending<util::Unit> toggle(bool on);
  DeskHostViewersPanel* viewersPanel() const { return panel_; }

 private:
  void Refresh();
  void Render();
  // Asks whether remote input can be posted here; announce shows a grant.
  util::Pending<util::Unit> CheckInputPermission(bool announce);

  FeatureDeps d_;
  std::optional<bridge::DeskStreamStatus> status_;
  bool busy_ = false;
  util::ChangeNotifier::ListenerId listener_;
  ContentHolder* holder_;
  DeskHostViewersPanel* panel_ = nullptr;
  QString inputNote_;  // what remote input lacks; empty when it works
};

}  // namespace velmora::settings
