/*
 * Sizes and places the desk window from the video layouts the page reports, and passes the
 * window's close, full-screen and maximise events to the page. Each layout enters the fitter,
 * which runs one pass at a time: ask for the work area, plan, resize or move, report. A later
 * layout shows whether the window took the size. Once settled, the fitter leaves the window alone
 * and sends only a few spaced snapshots. The root needs its window ops before the page's deps, and
 * the fitter before the page that feeds it.
 */
#include "app/window/desk_window_root.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>

#include <cmath>
#include <utility>

#include "app/util/json_strict.h"
#include "app/util/logger.h"

namespace velmora::window {

using namespace std::chrono_literals;
using desk::FitWorkArea;
using desk::roundAway;

namespace {

constexpr int kMaxFitPasses = 8;
constexpr int kMaxSnapshots = 12;
constexpr auto kSnapshotGap = 500ms;
constexpr auto kPendingPassDelay = 60ms;

std::string Joined(const std::vector<std::string>& flags) {
  std::string out;
  for (const std::string& f : flags) out += (out.empty() ? "" : ",") + f;
  return out;
}

std::string N(double v) { return std::to_string(roundAway(v)); }

}  // namespace

// Falls back to the full screen geometry when the available area is empty, so none means there is
// no primary screen.
std::optional<QRectF> ScreenWorkArea() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return std::nullopt;
  const QRect visible = screen->availableGeometry();
  return QRectF(visible.isEmpty() ? screen->geometry() : visible);
}

// Expires the weak pointers held by the work-area answer and the delayed pass, so a late callback
// returns before it touches this object.
DeskWindowFitter::~DeskWindowFitter() { alive_.reset(); }

// Without a callback the last box stays; a callback that answers none clears it, and the
// diagnostics then carry -1.
void DeskWindowFitter::refreshScreenBox() {
  if (deps_.screenBox) screenBox_ = deps_.screenBox();
}

// The order of the checks matters: settled comes first because it is final, and busy comes before
// the match and limit tests so that a layout seen during a pass cannot settle the fit under it.
void DeskWindowFitter::onVideoContent(QSizeF content, QSizeF video, int64_t sessionId) {
  if (video.width() <= 0 || video.height() <= 0) return;
  if (fitSettled_) return emitSettledSnapshot(content, video, sessionId);
  if (fitBusy_) {
    // Keeps just the newest layout; earlier ones from the same pass are overwritten.
    pendingContent_ = content;
    return;
  }
  if (desk::fitMatches(content, video)) {
    fitSettled_ = true;
    emitFitDiag(sessionId, content, {"matched"}, deps_.window.outerSize(), std::nullopt, video, std::nullopt);
    return;
  }
  // Reached on the ninth unmatched call: eight unsettled passes have been counted, so the window
  // stays as it is and the fit ends.
  if (fitIterations_ >= kMaxFitPasses) {
    fitSettled_ = true;
    emitFitDiag(sessionId, content, {"maxiter"}, deps_.window.outerSize(), std::nullopt, video, std::nullopt);
    return;
  }
  // Set before the request, since layouts may arrive before its answer and must not start a second
  // pass.
  fitBusy_ = true;
  pendingContent_.reset();
  const QSize outer = deps_.window.outerSize();
  deps_.workArea().Then([this, alive = std::weak_ptr<bool>(alive_), content, video, sessionId,
                         outer](const halvern::Result<std::optional<QRectF>>& visible) {
    if (alive.expired()) return;
    std::optional<FitWorkArea> area;
    // A failed request and an answer without an area are treated alike: the pass still runs, with
    // the current window size as its limit.
    if (visible.ok() && *visible) {
      area = FitWorkArea::FromVisible((*visible)->x(), (*visible)->y(), (*visible)->width(), (*visible)->height());
    }
    workArea_ = area;
    refreshScreenBox();
    if (!area) util::Log().Warning("desk-window fit: no work area; limited to the current window size");
    // The outer size is the one read when the pass began, matching the content it was laid out
    // with; the position is read now.
    const desk::FitPass pass = desk::planFitPass(QSizeF(outer), content, video, area, QPointF(deps_.window.position()));
    if (pass.settled) fitSettled_ = true;
    // A pass that settles is not counted, so a fit done in one pass reports iter 0.
    if (!fitSettled_) fitIterations_++;
    util::Log().Info("desk-window fit iter=" + std::to_string(fitIterations_) + " outer=" + N(outer.width()) + "x" +
                     N(outer.height()) + " content=" + N(content.width()) + "x" + N(content.height()) +
                     " want=" + N(pass.want.width()) + "x" + N(pass.want.height()) + " new=" +
                     N(pass.newOuter.width()) + "x" + N(pass.newOuter.height()));
    if (pass.resize) {
      deps_.window.resize(QSize(int(roundAway(pass.newOuter.width())), int(roundAway(pass.newOuter.height()))));
    }
    // The reported position is the target after a move, the current one when an area is known but
    // no move is planned, and otherwise none, sent as -1.
    std::optional<QPoint> pos;
    if (pass.moveTo) {
      pos = QPoint(int(roundAway(pass.moveTo->x())), int(roundAway(pass.moveTo->y())));
      deps_.window.move(*pos);
    } else if (area) {
      pos = deps_.window.position();
    }
    lastWant_ = pass.want;
    emitFitDiag(sessionId, content, pass.flags, outer, area, pass.want, pos);
    fitBusy_ = false;
    const std::optional<QSizeF> pending = std::exchange(pendingContent_, std::nullopt);
    // A layout that came in during the pass gets its own try after 60 ms, unless the fit has ended
    // or the layout equals the one just handled. The retry goes through onVideoContent, so all its
    // checks apply again.
    if (pending && !fitSettled_ && fitIterations_ < kMaxFitPasses) {
      deps_.clock.After(kPendingPassDelay, [this, alive, pending, content, video, sessionId] {
        if (alive.expired() || *pending == content) return;
        onVideoContent(*pending, video, sessionId);
      });
    }
  });
}

void DeskWindowFitter::emitSettledSnapshot(QSizeF content, QSizeF video, int64_t sessionId) {
  const std::chrono::milliseconds now = deps_.clock.Now();
  // The first snapshot goes out at once, later ones at least 500 ms after the last one sent, and
  // none after the twelfth. Skipped calls do not move the time mark.
  if (snapshotCount_ >= kMaxSnapshots || (lastSnapshotAt_ && now - *lastSnapshotAt_ < kSnapshotGap)) return;
  lastSnapshotAt_ = now;
  snapshotCount_++;
  std::vector<std::string> flags = {"settled"};
  if (!video.isEmpty() && !content.isEmpty()) flags.push_back(desk::shownVideoFlag(content, video));
  // When the first layout already matched, no pass has run: the wanted size is then the video's
  // own, and the work area is sent as -1.
  emitFitDiag(sessionId, content, flags, deps_.window.outerSize(), workArea_, lastWant_.value_or(video),
              deps_.window.position());
}

void DeskWindowFitter::emitFitDiag(int64_t sessionId, QSizeF content, const std::vector<std::string>& flags,
                                   QSize outer, const std::optional<FitWorkArea>& area, QSizeF want,
                                   std::optional<QPoint> pos) {
  util::Json j = util::Json::object();
  j["outerW"] = outer.width();
  j["outerH"] = outer.height();
  j["contentW"] = roundAway(content.width());
  j["contentH"] = roundAway(content.height());
  // Adding 4 gives back the full work area, as maxWidth and maxHeight are kept 4 below it: a 1440
  // wide area has a maxWidth of 1436 and is reported as 1440.
  j["workW"] = area ? roundAway(area->maxWidth + 4) : -1;
  j["workH"] = area ? roundAway(area->maxHeight + 4) : -1;
  j["wantW"] = roundAway(want.width());
  j["wantH"] = roundAway(want.height());
  j["iter"] = fitIterations_;
  j["winX"] = pos ? pos->x() : -1;
  j["winY"] = pos ? pos->y() : -1;
  j["screenW"] = screenBox_ ? roundAway((*screenBox_)[0]) : -1;
  j["screenH"] = screenBox_ ? roundAway((*screenBox_)[1]) : -1;
  j["visW"] = screenBox_ ? roundAway((*screenBox_)[2]) : -1;
  j["visH"] = screenBox_ ? roundAway((*screenBox_)[3]) : -1;
  j["flags"] = Joined(flags);
  if (deps_.noteFit) deps_.noteFit(sessionId, util::DumpJson(j));
}

DeskWindowRoot::DeskWindowRoot(DeskWindowArgs args,
                               std::function<desk::DeskStreamPageDeps(desk::WindowOps&)> pageDeps,
                               std::function<util::Pending<std::optional<QRectF>>()> workArea,
                               std::function<void()> openSystemClient, QWidget* parent)
    : QWidget(parent), ops_(*this) {
  setObjectName(QStringLiteral("deskWindowRoot"));
  desk::DeskStreamPageDeps deps = pageDeps(ops_);
  // Taken before deps is moved into the page; the diagnostics callback keeps this reference for as
  // long as the fitter lives.
  bridge::Halvern& halvern = deps.halvern;
  fitter_ = std::make_unique<DeskWindowFitter>(DeskWindowFitter::Deps{
      ops_, deps.clock, std::move(workArea),
      [] () -> std::optional<std::array<double, 4>> {
        const QScreen* screen = QGuiApplication::primaryScreen();
        if (screen == nullptr) return std::nullopt;
        const QRect full = screen->geometry(), vis = screen->availableGeometry();
        return std::array<double, 4>{double(full.width()), double(full.height()), double(vis.width()),
                                     double(vis.height())};
      },
      [&halvern](int64_t sid, const std::string& fit) { halvern.deskStreamNoteFit(sid, fit, nullptr, [] {}); }});
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  page_ = new desk::DeskStreamPage(
      std::move(deps), {args.host, args.peerName, args.peerOs, args.windowId}, std::move(openSystemClient),
      [this](QSizeF content, QSizeF video, int64_t sid) { fitter_->onVideoContent(content, video, sid); }, this);
  layout->addWidget(page_);
}

DeskWindowRoot::~DeskWindowRoot() {
  if (watched_ != nullptr) watched_->removeEventFilter(this);
}

// The enclosing window is looked up on show, as the root may have been given a new parent since.
// Repeated shows in the same window change nothing, and a root that is itself the top-level window
// installs no filter.
void DeskWindowRoot::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  QWidget* top = window();
  if (top == watched_ || top == this) return;
  if (watched_ != nullptr) watched_->removeEventFilter(this);
  watched_ = top;
  // The starting point for the first comparison: a window already maximised here is not announced
  // as a change.
  lastStates_ = top->windowState();
  top->installEventFilter(this);
}

bool DeskWindowRoot::eventFilter(QObject* watched, QEvent* event) {
  if (watched != watched_) return false;
  if (event->type() == QEvent::Close && ops_.preventClose()) {
    // A close event starts out accepted, so swallowing it is not enough: it must be ignored too,
    // or the window would still close.
    event->ignore();
    page_->onWindowClose();
    return true;
  }
  if (event->type() == QEvent::WindowStateChange) {
    const Qt::WindowStates now = watched_->windowState();
    // Stored before the page is called, so a state change made inside a callback is compared with
    // the new state. Only flags that flipped are announced: gaining full screen while staying
    // maximised calls onWindowEnterFullScreen alone.
    const Qt::WindowStates was = std::exchange(lastStates_, now);
    if ((now & Qt::WindowFullScreen) && !(was & Qt::WindowFullScreen)) page_->onWindowEnterFullScreen();
    if (!(now & Qt::WindowFullScreen) && (was & Qt::WindowFullScreen)) page_->onWindowLeaveFullScreen();
    if ((now & Qt::WindowMaximized) && !(was & Qt::WindowMaximized)) page_->onWindowMaximize();
    if (!(now & Qt::WindowMaximized) && (was & Qt::WindowMaximized)) page_->onWindowUnmaximize();
  }
  return false;
}

}  // namespace velmora::window
