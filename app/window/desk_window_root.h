// File: app/window/desk_window_root.h
//
// The desk window: the viewer page in a frameless top-level window, and
// the fitting that sizes and places the window, once the first video
// frames are laid out, so the video shows at its own pixel size where the
// primary screen's work area allows. Every fitting step goes to the host as
// fit diagnostics.
//
// `DeskWindowFitter` is the fitting alone, on a WindowOps and a clock;
// `DeskWindowRoot` joins it to the page and the window's own events
// (close, full screen, maximise). GUI thread only.
#pragma once

#include <QObject>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/desk/desk_geometry.h"
#include "app/ui/desk/desk_stream_page.h"
#include "app/ui/desk/desk_window_ops.h"
#include "app/util/pending.h"
#include "app/util/ui_clock.h"

namespace velmora::window {

class DeskWindowFitter {
 public:
  struct Deps {
    desk::WindowOps& window;
    util::UiClock& clock;
    // The primary screen's visible area (x, y, width, height), or none.
    std::function<util::Pending<std::optional<QRectF>>()> workArea;
    // The primary display's full and visible width and height, or none.
    std::function<std::optional<std::array<double, 4>>()> screenBox;
    // Carries one diagnostics object to the host.
    std::function<void(int64_t sessionId, const std::string& fitJSON)> noteFit;
  };

  explicit DeskWindowFitter(Deps deps) : deps_(std::move(deps)) {}
  ~DeskWindowFitter();

  // A frame laid out the video in content; video is the encoded size.
  void onVideoContent(QSizeF content, QSizeF video, int64_t sessionId);

  int iterations() const { return fitIterations_; }
  bool settled() const { return fitSettled_; }
  int snapshots() const { return snapshotCount_; }

 private:
  void emitFitDiag(int64_t sessionId, QSizeF content, const std::vector<std::string>& flags, QSize outer,
                   const std::optional<desk::FitWorkArea>& area, QSizeF want, std::optional<QPoint> pos);
  void emitSettledSnapshot(QSizeF content, QSizeF video, int64_t sessionId);
  void refreshScreenBox();

  Deps deps_;
  int fitIterations_ = 0;
  bool fitBusy_ = false;
  bool fitSettled_ = false;
  std::optional<QSizeF> pendingContent_;
  std::optional<desk::FitWorkArea> workArea_;
  std::optional<QSizeF> lastWant_;
  std::optional<std::array<double, 4>> screenBox_;
  std::optional<std::chrono::milliseconds> lastSnapshotAt_;
  int snapshotCount_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct DeskWindowArgs {
  int64_t windowId = 0;
  std::string host;
  std::string peerName;
  std::string peerOs;
};

class DeskWindowRoot final : public QWidget {
 public:
  // page's deps name the window ops this root owns: pass `ops()` in them.
  DeskWindowRoot(DeskWindowArgs args, std::function<desk::DeskStreamPageDeps(desk::WindowOps&)> pageDeps,
                 std::function<util::Pending<std::optional<QRectF>>()> workArea, std::function<void()> openSystemClient,
                 QWidget* parent = nullptr);
  ~DeskWindowRoot() override;

  desk::DeskStreamPage& page() const { return *page_; }
  const DeskWindowFitter& fitter() const { return *fitter_; }
  desk::QtWindowOps& ops() { return ops_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  desk::QtWindowOps ops_;
  std::unique_ptr<DeskWindowFitter> fitter_;
  desk::DeskStreamPage* page_ = nullptr;
  QWidget* watched_ = nullptr;
  Qt::WindowStates lastStates_;
};

// The visible area of the primary screen from QScreen, or none.
std::optional<QRectF> ScreenWorkArea();

}  // namespace velmora::window
