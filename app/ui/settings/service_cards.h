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

#include <optional>

#include "app/ui/settings/feature_deps.h"
#include "app/ui/settings/setting_rows.h"

namespace velmora::settings {

// What both cards track of the connection.
class LiveState {
 public:
  explicit LiveState(const FeatureConnection& c) : applied_(c.featuresApplied()), running_(TunnelRunning(c)) {}
  // True when the applied flag or the running state changed since the last
  // call, which then remembers them.
  bool Changed(const FeatureConnection& c);
  bool live() const { return running_ && applied_; }

 private:
  bool applied_;
  bool running_;
};

class MeshFSCard final : public QWidget {
  Q_OBJECT

 public:
  explicit MeshFSCard(FeatureDeps deps, QWidget* parent = nullptr);
  ~MeshFSCard() override;

  bool busy() const { return busy_; }
  util::Pending<util::Unit> toggleEnabled(bool on);
  util::Pending<util::Unit> toggleWritable(bool on);

 private:
  void Refresh();
  void Render();
  util::Pending<util::Unit> Apply(std::function<void(QObject*, bridge::Done<bridge::MeshFSStatus>)> call);

  FeatureDeps d_;
  LiveState live_;
  std::optional<bridge::MeshFSStatus> status_;
  bool busy_ = false;
  std::optional<QString> error_;
  util::ChangeNotifier::ListenerId listener_;
  ContentHolder* holder_;
};

class MeshExecCard final : public QWidget {
  Q_OBJECT

 public:
  explicit MeshExecCard(FeatureDeps deps, QWidget* parent = nullptr);
  ~MeshExecCard() override;

  bool busy() const { return busy_; }
  util::Pending<util::Unit> toggle(bool on);

 private:
  void Refresh();
  void Render();

  FeatureDeps d_;
  LiveState live_;
  std::optional<bridge::MeshExecStatus> status_;
  bool busy_ = false;
  std::optional<QString> error_;
  util::ChangeNotifier::ListenerId listener_;
  ContentHolder* holder_;
};

}  // namespace velmora::settings
