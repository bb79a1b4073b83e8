// File: app/ui/settings/service_cards.h
//
// `MeshFSCard` ("File sharing") and `MeshExecCard` ("Remote commands"):
// the switches of the services other devices use on this one. A choice is
// stored first; while the tunnel runs the card also switches the engine at
// once. The card shows the engine's state once it is live (running, and
// the features handed to the engine since the connect), else the stored
// choice. Write access asks before it is granted. Engine calls are guarded
// on the card; a busy flag disables its switches while one runs.
#pragma once

#include <QWidget>

#include "app/ui/settings/feature_deps.h"
#include "app/ui/settings/service_state.h"
#include "app/ui/settings/setting_rows.h"

namespace velmora::settings {

class MeshFSCard final : public QWidget {
  Q_OBJECT

 public:
  explicit MeshFSCard(FeatureDeps deps, QWidget* parent = nullptr);

  bool busy() const { return state_.busy(); }
  util::Pending<util::Unit> toggleEnabled(bool on);
  util::Pending<util::Unit> toggleWritable(bool on);

 private:
  void Render();

  FeatureDeps d_;
  ContentHolder* holder_;
  ServiceState<bridge::MeshFSStatus> state_;
};

class MeshExecCard final : public QWidget {
  Q_OBJECT

 public:
  explicit MeshExecCard(FeatureDeps deps, QWidget* parent = nullptr);

  bool busy() const { return state_.busy(); }
  util::Pending<util::Unit> toggle(bool on);

 private:
  void Render();

  FeatureDeps d_;
  ContentHolder* holder_;
  ServiceState<bridge::MeshExecStatus> state_;
};

}  // namespace velmora::settings
