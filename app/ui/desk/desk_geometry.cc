#include "app/ui/desk/desk_geometry.h"

#include <Qt>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>

namespace velmora::desk {

std::optional<QRectF> videoRectIn(QSizeF host, QSizeF view) {
  if (host.width() <= 0 || host.height() <= 0 || view.width() <= 0 || view.height() <= 0) return std::nullopt;
  const double scale = std::min(view.width() / host.width(), view.height() / host.height());
  const double w = host.width() * scale;
  const double h = host.height() * scale;
  return QRectF((view.width() - w) / 2, (view.height() - h) / 2, w, h);
}

std::optional<QPointF> mapToHostPixels(bool clamp, QSizeF host, QPointF local, QSizeF view) {
  const std::optional<QRectF> rect = videoRectIn(host, view);
  if (!rect) return std::nullopt;
  const double scale = rect->width() / host.width();
  const double tolerance = clamp ? std::numeric_limits<double>::infinity() : 1.0 / scale;
  const double x = (local.x() - rect->left()) / scale;
  const double y = (local.y() - rect->top()) / scale;
  const double maxX = host.width() - 1;
  const double maxY = host.height() - 1;
  if (x < -tolerance || y < -tolerance || x > maxX + tolerance || y > maxY + tolerance) return std::nullopt;
  return QPointF(std::clamp(x, 0.0, maxX), std::clamp(y, 0.0, maxY));
}

int pressWireButton(int buttons) {
  static constexpr std::array<std::pair<int, int>, 4> kOrder = {
      {{kSecondaryButton, 1}, {kMiddleButton, 2}, {kBackButton, 3}, {kForwardButton, 4}}};
  for (const auto& [bit, btn] : kOrder) {
    if ((buttons & bit) != 0) return btn;
  }
  return 0;
}

int wireButtonForUp(int previous, int now) {
  const int released = previous & ~now;
  return pressWireButton(released != 0 ? released : previous);
}

std::vector<ButtonTransition> mouseBtnTransitions(int from, int to) {
  std::vector<ButtonTransition> out;
  for (int btn = 0; btn < 5; ++btn) {
    const int bit = 1 << btn;
    const bool was = (from & bit) != 0;
    const bool is = (to & bit) != 0;
    if (was != is) out.push_back({btn, is});
  }
  return out;
}

QPointF nearestHostEdge(QPointF point, QSizeF host) {
  if (host.width() <= 0 || host.height() <= 0) return point;
  const std::array<double, 4> distance = {point.x(), host.width() - 1 - point.x(), point.y(),
                                          host.height() - 1 - point.y()};
  for (size_t side = 0; side < distance.size(); ++side) {
    bool strictly = true;
    for (size_t other = 0; other < distance.size(); ++other) {
      if (other != side && distance[side] >= distance[other]) strictly = false;
    }
    if (!strictly) continue;
    switch (side) {
      case 0: return {0, point.y()};
      case 1: return {host.width() - 1, point.y()};
      case 2: return {point.x(), 0};
      default: return {point.x(), host.height() - 1};
    }
  }
  return point;
}

QPointF deskPanFromGlobalMotion(QPointF global, QPointF pan, QPointF last) { return pan + (global - last); }

std::optional<DeskCursorPlacement> placeRemoteCursor(QPointF position, double hotX, double hotY, double height,
                                                     double width) {
  if (width < 1 || height < 1) return std::nullopt;
  constexpr double kScale = 0.75;
  return DeskCursorPlacement{position.x() - hotX * kScale, position.y() - hotY * kScale, width * kScale,
                             height * kScale};
}

std::optional<QPointF> ScrollLineAccumulator::add(QPointF delta) {
  if (step_ <= 0) return std::nullopt;
  rx_ += delta.x();
  ry_ += delta.y();
  const double lx = std::trunc(rx_ / step_);
  const double ly = std::trunc(ry_ / step_);
  if (lx == 0 && ly == 0) return std::nullopt;
  rx_ -= lx * step_;
  ry_ -= ly * step_;
  return QPointF(lx, ly);
}

DeskTrackpadMode nextDeskTrackpadMode(QPointF cumulativePan, DeskTrackpadMode mode, bool altHeld, double scale,
                                      double startZoom) {
  if (mode != DeskTrackpadMode::kPending) return mode;
  if (std::abs(scale - 1) > 0.05) return DeskTrackpadMode::kLocalZoom;
  if (std::hypot(cumulativePan.x(), cumulativePan.y()) > 12) {
    return startZoom > 1.0 && !altHeld ? DeskTrackpadMode::kLocalPan : DeskTrackpadMode::kRemoteScroll;
  }
  return DeskTrackpadMode::kPending;
}

DeskPanZoom deskTrackpadZoom(QPointF viewCentre, QPointF cumulativePan, QPointF focal, QPointF startPan, double scale,
                             double startZoom) {
  const double zoom = std::clamp(scale * startZoom, kMinZoom, kMaxZoom);
  if (zoom <= kMinZoom) return {QPointF(), kMinZoom};
  const QPointF pan = (focal + cumulativePan - viewCentre) - (focal - startPan - viewCentre) * (zoom / startZoom);
  return {pan, zoom};
}

QPointF filterTrackpadAxis(QPointF delta) {
  const double ax = std::abs(delta.x());
  const double ay = std::abs(delta.y());
  if (ax < 0.2 && ay < 0.2) return delta;
  if (ay >= 1.6 * ax) return {0, delta.y()};
  if (ax >= 1.6 * ay) return {delta.x(), 0};
  return delta;
}

QPointF dominantScrollAxis(QPointF delta) {
  if (std::abs(delta.x()) > std::abs(delta.y())) return {delta.x(), 0};
  return {0, delta.y()};
}

FlingStep trackpadFlingStep(QPointF velocity) {
  const QPointF decayed = velocity * 0.97;
  const QPoint step(static_cast<int>(std::trunc(decayed.x())), static_cast<int>(std::trunc(decayed.y())));
  if (step.isNull()) return {decayed, std::nullopt};
  return {decayed, step};
}

DeskPanZoom deskStepZoom(QPointF pan, bool zoomIn, double zoom) {
  const double next = std::clamp(zoom * (zoomIn ? 1.25 : 0.8), kMinZoom, kMaxZoom);
  return {next <= kMinZoom ? QPointF() : pan, next};
}

DeskPanZoom deskCtrlWheelZoom(QPointF pan, double zoom, double dy, QPointF viewCentre, QPointF pointer) {
  const double next = std::clamp(std::exp(-dy * 0.0035) * zoom, kMinZoom, kMaxZoom);
  if (next == zoom) return {pan, zoom};
  return {pan + (viewCentre - pointer) * (next - zoom), next};
}

QPointF deskPanBounds(QSizeF host, QSizeF view, double zoom) {
  const QRectF rect = videoRectIn(host, view).value_or(QRectF(QPointF(), view));
  return {std::max(0.0, (rect.width() * zoom - view.width()) / 2),
          std::max(0.0, (rect.height() * zoom - view.height()) / 2)};
}

QPointF clampDeskPan(QPointF pan, double maxX, double maxY) {
  return {std::clamp(pan.x(), -maxX, maxX), std::clamp(pan.y(), -maxY, maxY)};
}

std::optional<DeskZoomAction> deskZoomShortcut(const ZoomKeyPress& press) {
  if (!press.command || press.alt) return std::nullopt;
  if (press.shift && press.key != Qt::Key_Plus) return std::nullopt;
  if (press.control) return std::nullopt;
  switch (press.key) {
    case Qt::Key_Plus:
    case Qt::Key_Equal: return DeskZoomAction::kZoomIn;
    case Qt::Key_Minus: return DeskZoomAction::kZoomOut;
    case Qt::Key_0: return DeskZoomAction::kReset;
    default: return std::nullopt;
  }
}

bool isModifierUsage(uint32_t usage) {
  const uint32_t id = usage & 0xFFFF;
  return id >= 224 && id <= 231;
}

std::string modifierName(uint32_t usage) {
  if (!isModifierUsage(usage)) return {};
  static constexpr std::array<const char*, 4> kNames = {"ctrl", "shift", "alt", "cmd"};
  return kNames[((usage & 0xFFFF) - 224) % 4];
}

uint32_t swapCmdCtrlUsage(uint32_t usage) {
  const uint32_t page = usage & 0xFFFF0000u;
  switch (usage & 0xFFFF) {
    case kUsageLeftCtrl: return page | kUsageLeftGui;
    case kUsageLeftGui: return page | kUsageLeftCtrl;
    case kUsageRightCtrl: return page | kUsageRightGui;
    case kUsageRightGui: return page | kUsageRightCtrl;
    default: return usage;
  }
}

bool hostIsApple(std::string_view os) {
  std::string lower(os);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "macos" || lower == "darwin" || lower == "ios";
}

bool shouldSwapCmdCtrl(std::string_view os) { return hostIsApple(os); }

std::vector<uint32_t> orderKeyReleases(const std::set<uint32_t>& usages) {
  std::vector<uint32_t> out;
  for (uint32_t u : usages) {
    if (!isModifierUsage(u)) out.push_back(u);
  }
  for (uint32_t u : usages) {
    if (isModifierUsage(u)) out.push_back(u);
  }
  return out;
}

int deskLockMask(bool caps, bool num, bool scroll) {
  return (caps ? kLockCaps : 0) | (num ? kLockNum : 0) | (scroll ? kLockScroll : 0);
}

std::optional<FitWorkArea> FitWorkArea::FromVisible(double x, double y, double width, double height) {
  if (width <= 0 || height <= 0) return std::nullopt;
  return FitWorkArea{x, y, width - 4, height - 4, width - 12, height - 12};
}

QPointF centerInside(const FitWorkArea& area, QSizeF size) {
  const double spanX = area.maxWidth + 4 - size.width();
  const double spanY = area.maxHeight + 4 - size.height();
  return {std::clamp(area.x + spanX / 2, area.x, std::max(area.x, area.x + spanX)),
          std::clamp(area.y + spanY / 2, area.y, std::max(area.y, area.y + spanY))};
}

FitPass planFitPass(QSizeF outer, QSizeF content, QSizeF video, const std::optional<FitWorkArea>& area,
                    QPointF position) {
  FitPass pass;
  pass.want = video;
  QSizeF limit = outer;
  if (!area) {
    pass.flags.push_back("no-workarea");
  } else {
    limit = QSizeF(area->maxWidth, area->maxHeight);
    const double scale = std::min(area->fitWidth / video.width(), area->fitHeight / video.height());
    if (scale < 1) {
      pass.want = video * scale;
      pass.settled = true;
      pass.flags.push_back("shrink-settled");
    }
  }
  const auto bound = [](double v, double lo, double hi) { return std::max(lo, std::min(v, hi)); };
  pass.newOuter = QSizeF(bound(pass.want.width() - content.width() + outer.width(), 640, limit.width()),
                         bound(pass.want.height() - content.height() + outer.height(), 480, limit.height()));
  pass.resize = std::abs(pass.newOuter.width() - outer.width()) > 1.5 ||
                std::abs(pass.newOuter.height() - outer.height()) > 1.5;
  pass.flags.push_back(pass.resize ? "resized" : "unchanged");
  if (area) {
    const bool off = position.x() < area->x - 0.5 || position.y() < area->y - 0.5 ||
                     position.x() + pass.newOuter.width() > area->x + area->maxWidth + 4.5 ||
                     position.y() + pass.newOuter.height() > area->y + area->maxHeight + 4.5;
    if (pass.resize || off) {
      pass.moveTo = centerInside(*area, pass.newOuter);
      pass.flags.push_back("positioned");
    }
  }
  return pass;
}

bool fitMatches(QSizeF content, QSizeF video) {
  return std::abs(content.width() - video.width()) < 1.5 && std::abs(content.height() - video.height()) < 1.5;
}

std::string shownVideoFlag(QSizeF content, QSizeF video) {
  const double aspect = video.width() / video.height();
  double w, h;
  if (aspect > content.width() / content.height()) {
    w = content.width();
    h = content.width() / aspect;
  } else {
    w = aspect * content.height();
    h = content.height();
  }
  return "vid=" + std::to_string(roundAway(w)) + "x" + std::to_string(roundAway(h)) + "+" +
         std::to_string(roundAway((content.width() - w) / 2)) + "+" +
         std::to_string(roundAway((content.height() - h) / 2));
}

int64_t roundAway(double v) { return static_cast<int64_t>(std::round(v)); }

}  // namespace velmora::desk
