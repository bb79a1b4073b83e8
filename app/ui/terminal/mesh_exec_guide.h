// File: app/ui/terminal/mesh_exec_guide.h
//
// The guide a terminal shows when nothing listens for remote commands on
// the peer: what must be true there, the download page for its system, and
// "Try again".
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <string_view>

#include "app/bridge/halvern/records.h"

class QPushButton;

namespace velmora::terminal {

// A dial error that says the service is not there: refused, timed out,
// unreachable, no route. A refusal without "dial" is something else.
bool isMeshExecUnreachable(std::string_view error);

enum class TargetOs { kWindows, kMacos, kLinux, kOther };
TargetOs targetOsOf(std::string_view os);

// The maker's download page (a build setting).
QString meshExecDownloadUrl();

class MeshExecGuideDialog final : public QDialog {
  Q_OBJECT

 public:
  MeshExecGuideDialog(const bridge::PeerInfo& peer, QWidget* parent);

  QPushButton* tryAgainButton() const { return try_again_; }
  QPushButton* dismissButton() const { return dismiss_; }
  // The download tile's button; nullptr for a system without one (Linux
  // builds from source, an unknown system gets no tile).
  QPushButton* downloadButton() const { return download_; }

 private:
  QWidget* NewStep(int number, const QString& text);
  QWidget* NewDownloadTile(TargetOs os);

  QPushButton* try_again_ = nullptr;
  QPushButton* dismiss_ = nullptr;
  QPushButton* download_ = nullptr;
};

// Shows the guide over `parent`; `done` gets true for "Try again", false
// for any other way out.
void showMeshExecSetupGuide(QWidget* parent, const bridge::PeerInfo& peer, std::function<void(bool)> done);

}  // namespace velmora::terminal
