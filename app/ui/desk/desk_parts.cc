/*
 * Turns Qt input and paint events into calls on the page beneath the widgets and into drawing over
 * the video. Mouse, touch, wheel, gesture and key events arrive at the video area, which undoes
 * the view's zoom and pan and hands the page plain event structs; the page keeps the stream state,
 * which is read back for the transform and for hover decisions. The cursor overlay applies the
 * same transform forwards from that shared state, so the two formulas must stay exact inverses.
 * Title bar and resize strips pass presses to the window operations object, and the remaining
 * pieces are an error panel, a spinner and factory functions for bar buttons and menu rows. The
 * factories return widgets without a parent, so whoever places them in a layout takes them over.
 */
#include "app/ui/desk/desk_parts.h"

#include <QEnterEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimerEvent>
#include <QToolButton>
#include <QTouchEvent>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "app/l10n/app_localizations.h"
#include "app/l10n/window_localizations.h"
#include "app/ui/desk/evdev_hid.h"
#include "app/ui/kit/theme_roles.h"

namespace velmora::desk {
namespace {

constexpr int kWindowButtonsWidth = 78;

// Each held button is tested on its own, so combinations survive: left and right together give
// kPrimaryButton | kSecondaryButton. Buttons other than these five are dropped, so a press of such
// a button alone yields 0.
int ButtonsOf(Qt::MouseButtons b) {
  int out = 0;
  if (b & Qt::LeftButton) out |= kPrimaryButton;
  if (b & Qt::RightButton) out |= kSecondaryButton;
  if (b & Qt::MiddleButton) out |= kMiddleButton;
  if (b & Qt::BackButton) out |= kBackButton;
  if (b & Qt::ForwardButton) out |= kForwardButton;
  return out;
}

// Without a focus policy a click here leaves the keyboard focus where it was, so the video area
// goes on receiving keys. The icon is coloured from the parent's palette at the time of the call
// and is not recoloured here afterwards.
QToolButton* WindowButton(kit::Icon icon, const QString& name, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setAutoRaise(true);
  b->setFocusPolicy(Qt::NoFocus);
  b->setFixedSize(22, 22);
  b->setIcon(kit::MakeIcon(icon, parent->palette().color(QPalette::WindowText), 16));
  return b;
}

}  // namespace

// A null widget is allowed and gets the English texts. The fallback is built once, on first need,
// and its static shared pointer is never released while the program runs normally, so the returned
// reference stays valid.
const l10n::AppLocalizations& deskTexts(const QWidget* w) {
  if (const l10n::AppLocalizations* t = w ? l10n::AppLocalizations::of(w) : nullptr) return *t;
  static const std::shared_ptr<const l10n::AppLocalizations> english =
      l10n::resolveLocalizations(l10n::AppLocale{QStringLiteral("en"), std::nullopt, std::nullopt});
  return *english;
}

// --- Title bar ---------------------------------------------------------------

DeskTitleBar::DeskTitleBar(WindowOps& window, QWidget* parent) : QWidget(parent), window_(window) {
  setObjectName(QStringLiteral("deskTitleBar"));
  setFixedHeight(kTitleBarHeight);
  setAttribute(Qt::WA_StyledBackground, false);
  auto* row = new QHBoxLayout(this);
  // The bottom margin of 1 leaves free the pixel row in which paintEvent draws the separator;
  // without it the children could cover the line.
  row->setContentsMargins(0, 0, 4, 1);
  row->setSpacing(0);
  auto* buttons = new QWidget(this);
  buttons->setFixedWidth(kWindowButtonsWidth);
  auto* b = new QHBoxLayout(buttons);
  b->setContentsMargins(8, 0, 4, 0);
  b->setSpacing(2);
  QToolButton* close = WindowButton(kit::Icon::kClose, QStringLiteral("deskClose"), this);
  QToolButton* minimize = WindowButton(kit::Icon::kRemove, QStringLiteral("deskMinimize"), this);
  maximize_ = WindowButton(kit::Icon::kCropSquare, QStringLiteral("deskMaximize"), this);
  for (QToolButton* w : {close, minimize, maximize_}) b->addWidget(w);
  // Through the window's own close, so the page ends the session first.
  connect(close, &QToolButton::clicked, this, [this] { this->window()->close(); });
  connect(minimize, &QToolButton::clicked, this, [this] { window_.minimize(); });
  connect(maximize_, &QToolButton::clicked, this, [this] { window_.toggleMaximized(); });
  row->addWidget(buttons);
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("deskTitle"));
  QFont f = title_->font();
  f.setPixelSize(13);
  title_->setFont(f);
  title_->setTextFormat(Qt::PlainText);
  // Presses on the title fall through to the bar itself, whose mousePressEvent starts the window
  // move. Without this the move would depend on how the label treats the mouse.
  title_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // Ignored makes the layout disregard the text's own width, so a long title cannot force the
  // window wider. The stretch of 1 below then gives the label the room that is left.
  title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(title_, 1);
  row->addSpacing(8);
  // Empty until setActions fills it; it is kept as its own layout so that the actions can be
  // swapped without touching the rest of the row.
  actionsRow_ = new QHBoxLayout;
  actionsRow_->setSpacing(2);
  row->addLayout(actionsRow_);
}

void DeskTitleBar::setTitle(const QString& title) {
  // The text is cut for the label's width at the moment of the call, taken as at least 40 so that
  // a very narrow label still gets some text. The uncut title goes into the tooltip and the
  // fullText property, because text() may return the shortened one.
  title_->setText(title_->fontMetrics().elidedText(title, Qt::ElideRight, std::max(40, title_->width())));
  title_->setToolTip(title);
  title_->setProperty("fullText", title);
}

void DeskTitleBar::setMaximized(bool maximized) { maximize_->setProperty("maximized", maximized); }

void DeskTitleBar::setActions(const std::vector<QWidget*>& actions) {
  // Later, not now: the old buttons may be the one whose click made the new.
  for (QWidget* w : actions_) {
    // Taking the widget out of the layout and hiding it makes it vanish at once; the deletion
    // itself waits for the event loop, so a click handler still running on the button can finish.
    actionsRow_->removeWidget(w);
    w->hide();
    w->deleteLater();
  }
  // The previous widgets are already marked for deletion here, so the new list must not contain
  // any of them. Adding the new ones to the row also makes them children of the bar, which then
  // owns them.
  actions_ = actions;
  for (QWidget* w : actions_) actionsRow_->addWidget(w);
}

void DeskTitleBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QPalette& pal = palette();
  p.fillRect(rect(), pal.color(QPalette::Window));
  p.fillRect(QRect(0, height() - 1, width(), 1), pal.color(QPalette::Mid));
}

void DeskTitleBar::mousePressEvent(QMouseEvent* event) {
  // Everything of the bar that is not a button moves the window.
  if (event->button() == Qt::LeftButton) window_.startMove();
}

// Qt delivers the first click of the pair as an ordinary press, so startMove has already been
// called once by the time this runs.
void DeskTitleBar::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) window_.toggleMaximized();
}

void DeskTitleBar::enterEvent(QEnterEvent*) {
  // The callback is optional, so an unset one is skipped.
  if (onHover) onHover(true);
}

void DeskTitleBar::leaveEvent(QEvent*) {
  if (onHover) onHover(false);
}

// --- Video area --------------------------------------------------------------

DeskVideoArea::DeskVideoArea(DeskSurface& page, QWidget* parent) : QWidget(parent), page_(page) {
  setObjectName(QStringLiteral("deskVideo"));
  // Without tracking, Qt sends move events only while a button is held, and the hover branch of
  // mouseMoveEvent would get no input.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_AcceptTouchEvents);
  setAttribute(Qt::WA_InputMethodEnabled, false);
}

// Inverse of the mapping in CursorOverlay::paintEvent: take off the centre and the pan, divide by
// the zoom, add the centre back. In an 800 by 600 area with zoom 2 and pan (10, 0), the point
// (610, 300) gives (610 - 400 - 10) / 2 = 100, so (500, 300). The zoom must not be zero.
QPointF DeskVideoArea::untransform(QPointF p) const {
  const DeskStreamState& s = page_.state();
  const QPointF c(width() / 2.0, height() / 2.0);
  return c + (p - c - s._pan) / s._zoom;
}

void DeskVideoArea::resizeEvent(QResizeEvent*) { page_._layoutVideo(); }

// Touch and native gesture events have no handler of their own in QWidget, so they are picked out
// here. Returning true for TouchBegin matters: Qt sends the later updates of a touch only to a
// widget that accepted its beginning. Events not consumed go on to the base class, which
// dispatches them to the mouse, key and other handlers.
bool DeskVideoArea::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
      if (onTouch(static_cast<QTouchEvent*>(event))) return true;
      break;
    case QEvent::NativeGesture: {
      auto* g = static_cast<QNativeGestureEvent*>(event);
      if (g->gestureType() == Qt::ZoomNativeGesture || g->gestureType() == Qt::BeginNativeGesture ||
          g->gestureType() == Qt::EndNativeGesture) {
        const QPointF local = untransform(g->position());
        if (g->gestureType() == Qt::BeginNativeGesture) {
          page_._onPointerPanZoomStart(local, g->modifiers() & Qt::AltModifier);
          // Each pinch is measured from 1, so the scale reached by the previous one must not carry
          // over.
          pinchScale_ = 1.0;
        } else if (g->gestureType() == Qt::EndNativeGesture) {
          page_._onPointerPanZoomEnd();
        } else {
          // Qt reports each zoom step relative to the one before, while the page is given the
          // scale since the start of the gesture. Two steps of 0.1 therefore give 1.1 and then
          // 1.21. The pan fields stay zero because a pinch reports no motion here.
          pinchScale_ *= 1.0 + g->value();
          page_._onPointerPanZoomUpdate({local, {}, {}, pinchScale_});
        }
        return true;
      }
      break;
    }
    default: break;
  }
  return QWidget::event(event);
}

// One Qt event may carry several fingers, so each point is sent to the page as a separate pointer
// under its own id. Points that merely stayed where they were produce no call.
bool DeskVideoArea::onTouch(QTouchEvent* event) {
  for (const QEventPoint& point : event->points()) {
    DeskPointerEvent e{point.id(), PointerKind::kTouch, untransform(point.position()), point.globalPosition(),
                       kPrimaryButton};
    switch (point.state()) {
      case QEventPoint::Pressed: page_._onPointerDown(e); break;
      case QEventPoint::Updated: page_._onPointerMove(e); break;
      case QEventPoint::Released:
        // A lifted finger holds nothing any more, so the primary button assumed for the contact is
        // cleared before the page hears of the release or the cancellation.
        e.buttons = 0;
        if (event->type() == QEvent::TouchCancel) {
          page_._onPointerCancel(e);
        } else {
          page_._onPointerUp(e);
        }
        break;
      default: break;
    }
  }
  return true;
}

// Mouse events that a touch screen synthesised are left out: the touch
// events above carry those contacts.
void DeskVideoArea::mousePressEvent(QMouseEvent* event) {
  if (event->source() != Qt::MouseEventNotSynthesized) return;
  page_._onPointerDown({0, PointerKind::kMouse, untransform(event->position()), event->globalPosition(),
                        ButtonsOf(event->buttons())});
}

void DeskVideoArea::mouseMoveEvent(QMouseEvent* event) {
  if (event->source() != Qt::MouseEventNotSynthesized) return;
  // This position is passed on as it is, in widget coordinates, because it concerns where the
  // pointer sits in the area and not which point of the zoomed content lies under it.
  page_._notePointerAt(event->position());
  const DeskPointerEvent e{0, PointerKind::kMouse, untransform(event->position()), event->globalPosition(),
                           ButtonsOf(event->buttons())};
  // A move counts as hovering only if Qt reports no button and the page has neither a press nor a
  // middle-button pan under way. If the page still holds one of these, the move goes to it as a
  // drag even though the button mask is 0.
  if (e.buttons == 0 && !page_.state()._mouseDown && !page_.state()._middlePanPointer) {
    page_._onPointerHover(e);
  } else {
    page_._onPointerMove(e);
  }
}

// For a release, Qt's button mask holds what is still down, without the button just let go.
// Releasing left while right is held thus sends kSecondaryButton alone.
void DeskVideoArea::mouseReleaseEvent(QMouseEvent* event) {
  if (event->source() != Qt::MouseEventNotSynthesized) return;
  page_._onPointerUp({0, PointerKind::kMouse, untransform(event->position()), event->globalPosition(),
                      ButtonsOf(event->buttons())});
}

void DeskVideoArea::wheelEvent(QWheelEvent* event) {
  const QPointF local = untransform(event->position());
  // A trackpad reports the phases of its two-finger gesture and pixel
  // deltas; a wheel does neither.
  const bool trackpad = event->phase() != Qt::NoScrollPhase && !event->pixelDelta().isNull();
  // Some gestures show up without a ScrollBegin, so the first event that looks like a trackpad's
  // also opens one. Every opening resets the sum, so a new gesture does not start with the last
  // one's motion.
  if (event->phase() == Qt::ScrollBegin || (trackpad && !trackpadGesture_)) {
    trackpadGesture_ = true;
    trackpadPan_ = {};
    page_._onPointerPanZoomStart(local, event->modifiers() & Qt::AltModifier);
  }
  // Only motion made by the fingers is added up; momentum events after the lift are left out. The
  // page gets both the total and the step: after deltas of (0, 10) and (0, 5) it receives (0, 15)
  // with (0, 5).
  if (trackpad && event->phase() != Qt::ScrollEnd && event->phase() != Qt::ScrollMomentum) {
    // The fingers' own motion: the content follows it when panning.
    const QPointF delta(event->pixelDelta());
    trackpadPan_ += delta;
    page_._onPointerPanZoomUpdate({local, trackpadPan_, delta, 1.0});
  }
  // The flag ensures that the page gets an end only for a gesture it was told about.
  if (event->phase() == Qt::ScrollEnd && trackpadGesture_) {
    trackpadGesture_ = false;
    page_._onPointerPanZoomEnd();
  }
  if (!trackpad && event->phase() == Qt::NoScrollPhase) {
    // One notch (120) scrolls three lines of 40 pixels; positive is down.
    const QPointF delta = -QPointF(event->angleDelta());
    page_._onPointerSignal({local, delta, (event->modifiers() & Qt::ControlModifier) != 0});
  }
  // Accepted whatever branch was taken, so the wheel does not travel on to the parent widgets.
  event->accept();
}

// Press and release share this path. While a key is held, the releases that auto-repeat generates
// are dropped, so the page sees one press, then repeats, then a single real release.
void DeskVideoArea::onKey(QKeyEvent* event) {
  DeskKeyEvent e;
  e.phase = event->type() == QEvent::KeyRelease ? KeyPhase::kRelease
            : event->isAutoRepeat()              ? KeyPhase::kRepeat
                                                 : KeyPhase::kPress;
  if (event->type() == QEvent::KeyRelease && event->isAutoRepeat()) return;  // the repeat's own release
  // A scan code the table does not know becomes usage 0; the event is still sent, with its Qt key
  // in the logical part.
  e.usage = hidUsageForX11ScanCode(event->nativeScanCode()).value_or(0);
  const Qt::KeyboardModifiers m = event->modifiers();
  e.logical = {event->key(), (m & Qt::KeypadModifier) != 0, (m & Qt::MetaModifier) != 0, (m & Qt::AltModifier) != 0,
               (m & Qt::ShiftModifier) != 0, (m & Qt::ControlModifier) != 0};
  // A key the page declines is ignored, which lets Qt offer it to the parent widget.
  if (page_._onKeyEvent(e)) {
    event->accept();
  } else {
    event->ignore();
  }
}

void DeskVideoArea::keyPressEvent(QKeyEvent* event) { onKey(event); }

void DeskVideoArea::keyReleaseEvent(QKeyEvent* event) { onKey(event); }

void DeskVideoArea::enterEvent(QEnterEvent* event) {
  // The button state is asked from the application, so a pointer that enters with a button held is
  // reported with that button.
  page_._handleEnter({0, PointerKind::kMouse, untransform(event->position()), event->globalPosition(),
                      ButtonsOf(QGuiApplication::mouseButtons())});
}

void DeskVideoArea::leaveEvent(QEvent*) { page_._handleExit({}); }

void DeskVideoArea::focusInEvent(QFocusEvent*) { page_._onKeyboardFocusChange(true); }

void DeskVideoArea::focusOutEvent(QFocusEvent*) { page_._onKeyboardFocusChange(false); }

// --- Cursor overlay ----------------------------------------------------------

CursorOverlay::CursorOverlay(const DeskSurface& page, QWidget* parent) : QWidget(parent), page_(page) {
  // The overlay lies over the video, so mouse events have to pass through it to reach the area
  // below.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
}

void paintFallbackArrow(QPainter& p, const QRectF& box) {
  p.save();
  p.translate(box.topLeft());
  // Scaling the painter scales the outline too: a box of 40 by 48 doubles the 20 by 24 design and
  // turns the 1.4 pen into 2.8. The save and restore around it keep this from reaching the
  // caller's painter.
  p.scale(box.width() / 20.0, box.height() / 24.0);
  QPainterPath path;
  path.moveTo(1, 1);
  for (const QPointF& pt : {QPointF(1, 17), QPointF(5.5, 12.5), QPointF(9, 20.5), QPointF(12, 19),
                            QPointF(8.5, 11.5), QPointF(15.5, 11.5)}) {
    path.lineTo(pt);
  }
  path.closeSubpath();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::black, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::white);
  p.drawPath(path);
  p.restore();
}

void CursorOverlay::paintEvent(QPaintEvent*) {
  const DeskStreamState& s = page_.state();
  // Nothing is drawn until a cursor has been received and a local pointer position is known, nor
  // in view-only mode or during a middle-button pan.
  if (!s._cursor.have || !s._localPointer || s._viewOnly || s._middlePanPointer) return;
  // The pointer is in the untransformed area; the shape is drawn inside the
  // zoomed layer, so it scales with the zoom.
  const QPointF c(width() / 2.0, height() / 2.0);
  // Forward form of untransform: with an 800 by 600 area, zoom 2 and pan (10, 0), the pointer at
  // (500, 300) is drawn at 400 + 100 * 2 + 10 = 610, so (610, 300).
  const QPointF at = c + (*s._localPointer - c) * s._zoom + s._pan;
  QPainter p(this);
  const QImage* image = page_._cursorImage();
  const std::optional<CursorGeom> geom = page_._cursorDrawGeometry();
  if (image != nullptr && s._cursor.visible) {
    // Without a known geometry the image is drawn at its own pixel size with the hot spot in its
    // top left corner. Hot spot and size are both multiplied by the zoom, so the hot spot stays on
    // the pointer; note that placeRemoteCursor takes the height before the width.
    const CursorGeom g = geom.value_or(CursorGeom{image->width(), image->height(), 0, 0});
    if (const auto box = placeRemoteCursor(at, g.hotX * s._zoom, g.hotY * s._zoom, g.height * s._zoom,
                                           g.width * s._zoom)) {
      // Smoothing is off, so an enlarged cursor keeps hard pixel edges.
      p.setRenderHint(QPainter::SmoothPixmapTransform, false);
      p.drawImage(QRectF(box->left, box->top, box->width, box->height), *image);
      return;
    }
  }
  // Reached when there is no image, when the host hides its cursor, or when no box came back for
  // the image. The arrow uses its 20 by 24 design size times the zoom, with the hot spot at the
  // corner.
  const auto box = placeRemoteCursor(at, 0, 0, 24 * s._zoom, 20 * s._zoom);
  paintFallbackArrow(p, QRectF(box->left, box->top, box->width, box->height));
}

// --- Spinner -----------------------------------------------------------------

Spinner::Spinner(QWidget* parent) : QWidget(parent) {
  setFixedSize(36, 36);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::white, 3.5, Qt::SolidLine, Qt::RoundCap));
  // drawArc counts in sixteenths of a degree and counter-clockwise, so the negated angle makes the
  // ring turn clockwise. The arc spans 270 degrees, and the inset of 4 keeps the 3.5 wide pen
  // inside the widget.
  p.drawArc(rect().adjusted(4, 4, -4, -4), -angle_ * 16, 270 * 16);
}

void Spinner::timerEvent(QTimerEvent*) {
  // Steps of 30 degrees every 80 ms make twelve steps, or 960 ms, for a full turn; the remainder
  // keeps the angle below 360.
  angle_ = (angle_ + 30) % 360;
  update();
}

void Spinner::showEvent(QShowEvent*) {
  // A timer_ of 0 means that none is running. The check prevents a second timer, whose id would
  // overwrite the first and leave that one impossible to stop.
  if (timer_ == 0) timer_ = startTimer(80);
}

void Spinner::hideEvent(QHideEvent*) {
  if (timer_ != 0) killTimer(timer_);
  // Cleared so that the next showEvent starts a timer again; the angle is kept, and the ring
  // resumes where it stopped.
  timer_ = 0;
}

// --- Error panel -------------------------------------------------------------

ErrorPanel::ErrorPanel(std::function<void()> reconnect, std::function<void()> systemClient, QWidget* parent)
    : QWidget(parent) {
  // The style sheet below selects by this name, so both have to change together.
  setObjectName(QStringLiteral("deskErrorPanel"));
  setMaximumWidth(420);
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("#deskErrorPanel { background: rgba(30,32,38,230); border-radius: 16px; }"
                               "#deskErrorPanel QLabel { color: #E7E9EC; }"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(24, 24, 24, 24);
  col->setSpacing(10);
  auto* icon = new QLabel(this);
  icon->setPixmap(kit::IconPixmap(kit::Icon::kTvOff, QColor(0xFFFFB4AB), 48));
  icon->setAlignment(Qt::AlignCenter);
  col->addWidget(icon);
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("deskErrorTitle"));
  QFont tf = title_->font();
  tf.setPixelSize(17);
  tf.setWeight(QFont::DemiBold);
  title_->setFont(tf);
  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("deskErrorMessage"));
  hint_ = new QLabel(this);
  hint_->setStyleSheet(QStringLiteral("color: #9AA1AA;"));
  for (QLabel* l : {title_, message_, hint_}) {
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignCenter);
    // Plain text keeps markup characters in a peer name or message from being interpreted as rich
    // text.
    l->setTextFormat(Qt::PlainText);
    col->addWidget(l);
  }
  auto* again = new QPushButton(this);
  again->setObjectName(QStringLiteral("deskErrorReconnect"));
  again->setIcon(kit::MakeIcon(kit::Icon::kRefresh, Qt::white, 18));
  again->setProperty("kitKind", "filled");
  // The function is called directly on a click with no test for an empty one, so both callbacks
  // given to the constructor must be callable.
  connect(again, &QPushButton::clicked, this, std::move(reconnect));
  auto* other = new QPushButton(this);
  other->setObjectName(QStringLiteral("deskErrorSystemClient"));
  other->setIcon(kit::MakeIcon(kit::Icon::kOpenInNew, QColor(0xFFE7E9EC), 18));
  other->setProperty("kitKind", "outlined");
  connect(other, &QPushButton::clicked, this, std::move(systemClient));
  reconnect_ = again;
  systemClient_ = other;
  col->addSpacing(6);
  col->addWidget(again);
  col->addWidget(other);
}

// Hides QWidget::show, which is therefore called by its full name at the end. All texts, button
// captions included, are set here and not in the constructor, so each showing uses the language
// installed at that time. The size is adjusted after the texts, since it depends on them.
void ErrorPanel::show(const QString& peerName, const QString& message) {
  const l10n::AppLocalizations& t = deskTexts(this);
  title_->setText(t.deskStreamErrorTitle(peerName));
  message_->setText(message);
  hint_->setText(t.deskStreamErrorHint());
  // The member is declared as a plain QWidget, but the constructor stores a QPushButton in it,
  // which is what makes this cast valid; the same holds for the next line.
  static_cast<QPushButton*>(reconnect_)->setText(t.sshActionReconnect());
  static_cast<QPushButton*>(systemClient_)->setText(t.deskStreamOpenSystemClient());
  adjustSize();
  QWidget::show();
}

// --- Resize edges ------------------------------------------------------------

ResizeEdge::ResizeEdge(WindowOps& window, Qt::Edges edges, QWidget* parent)
    : QWidget(parent), window_(window), edges_(edges) {
  setAttribute(Qt::WA_NoSystemBackground);
  const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
  const bool vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
  if (horizontal && vertical) {
    // True when top and left are both set or both absent, which picks out the top left and bottom
    // right corners. For top and right, the left side yields TopEdge and the right side no edge,
    // so the other diagonal cursor is used.
    const bool main = (edges & Qt::TopEdge) == (edges & Qt::LeftEdge ? Qt::TopEdge : Qt::Edges());
    setCursor(main ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor);
  } else {
    setCursor(horizontal ? Qt::SizeHorCursor : Qt::SizeVerCursor);
  }
}

void ResizeEdge::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) window_.startResize(edges_);
}

QString textColorStyle(QRgb c) {
  // All four parts are written as 0 to 255, alpha included: 0x80FFFFFF gives "color:
  // rgba(255,255,255,128);".
  return QStringLiteral("color: rgba(%1,%2,%3,%4);").arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c)).arg(qAlpha(c));
}

// --- Bar blocks --------------------------------------------------------------

QToolButton* _barAction(kit::Icon icon, std::function<void()> action, const QString& tooltip, bool active) {
  // Created without a parent; it belongs to the caller until a layout such as the title bar's
  // action row adopts it.
  auto* b = new QToolButton;
  b->setFixedSize(36, 36);
  b->setIconSize(QSize(20, 20));
  b->setToolTip(tooltip);
  b->setFocusPolicy(Qt::NoFocus);
  b->setAutoRaise(!active);
  const kit::ThemeRoles& roles = kit::themeRoles(kit::Brightness::kDark);
  b->setIcon(kit::MakeIcon(icon, QColor::fromRgba(active ? roles.onPrimary : roles.onSurfaceVariant), 20));
  b->setStyleSheet(active ? QStringLiteral("QToolButton { background: #4361D3; border: none; border-radius: 18px; }")
                          : QStringLiteral("QToolButton { background: transparent; border: none; border-radius: 18px; }"
                                           "QToolButton:hover { background: rgba(128,128,128,40); }"));
  // Using the button as context ends the connection, and with it the stored action, when the
  // button is deleted.
  QObject::connect(b, &QToolButton::clicked, b, std::move(action));
  return b;
}

QToolButton* _barPopup(QWidget* face, std::function<void(QMenu&)> itemBuilder, const QString& tooltip,
                       std::function<void()> onOpened, std::function<void()> onClosed) {
  auto* b = new QToolButton;
  b->setFixedSize(36, 36);
  b->setToolTip(tooltip);
  b->setFocusPolicy(Qt::NoFocus);
  b->setAutoRaise(true);
  auto* l = new QHBoxLayout(b);
  l->setContentsMargins(0, 0, 0, 0);
  // The button takes ownership of the face, which must also let the mouse through so that clicks
  // on it reach the button.
  face->setParent(b);
  face->setAttribute(Qt::WA_TransparentForMouseEvents);
  l->addWidget(face, 0, Qt::AlignCenter);
  // The callbacks are captured by copy because they outlive this function. A new menu is built for
  // every click, so the builder can show the state of that moment. It must be callable, whereas
  // onOpened and onClosed may be empty.
  QObject::connect(b, &QToolButton::clicked, b, [b, itemBuilder, onOpened, onClosed] {
    // Shown without a nested event loop, so the page goes on (and tests
    // can choose entries) while the menu is open.
    auto* menu = new QMenu(b);
    menu->setObjectName(QStringLiteral("deskBarMenu"));
    itemBuilder(*menu);
    // A chosen entry runs after the menu hid: the menu goes once that is done.
    QObject::connect(menu, &QMenu::aboutToHide, b, [menu, onClosed] {
      menu->deleteLater();
      if (onClosed) onClosed();
    });
    // Under the button, its right edge 8 inside the window's right side.
    const QWidget* top = b->window();
    const QPoint below = b->mapTo(top, QPoint(0, b->height()));
    // In a window 1000 wide, a menu of 240 starts at 1000 - 8 - 240 = 752. One too wide for the
    // window starts at 0 instead of left of it.
    const int left = std::max(0, top->width() - 8 - menu->sizeHint().width());
    if (onOpened) onOpened();
    menu->popup(top->mapToGlobal(QPoint(left, below.y())));
  });
  return b;
}

QWidget* _barMenuRow(kit::Icon icon, const QString& text, bool checked, QWidget* trailing) {
  auto* row = new QWidget;
  row->setFixedHeight(48);
  row->setAccessibleName(text);
  // The check mark is only a picture, so the state is repeated as text for assistive tools.
  row->setAccessibleDescription(checked ? QStringLiteral("checked") : QStringLiteral("not checked"));
  auto* l = new QHBoxLayout(row);
  l->setContentsMargins(12, 0, 12, 0);
  l->setSpacing(0);
  auto* check = new QLabel(row);
  // The column keeps its width even without a mark, so icons and texts line up between checked and
  // unchecked rows.
  check->setFixedWidth(20);
  if (checked) check->setPixmap(kit::IconPixmap(kit::Icon::kCheck, QColor(0xFF4361D3), 18));
  l->addWidget(check);
  l->addSpacing(8);
  auto* glyph = new QLabel(row);
  glyph->setPixmap(kit::IconPixmap(icon, row->palette().color(QPalette::WindowText), 20));
  l->addWidget(glyph);
  l->addSpacing(12);
  auto* label = new QLabel(text, row);
  label->setTextFormat(Qt::PlainText);
  // The menu is as wide as its widest text.
  l->addWidget(label, 1);
  // Adding the optional widget makes it a child of the row, which deletes it along with itself.
  if (trailing != nullptr) l->addWidget(trailing);
  return row;
}

QWidget* _barMenuHeader(const QString& text) {
  auto* l = new QLabel(text);
  QFont f = l->font();
  f.setPixelSize(12);
  l->setFont(f);
  // The 12 pixels on the left match the margin of _barMenuRow, so headers align with the rows'
  // check column.
  l->setStyleSheet(QStringLiteral("color: #9AA1AA; padding-left: 12px;"));
  l->setEnabled(false);
  return l;
}

QWidget* _shortcutHint(const QString& text) {
  auto* w = new QWidget;
  auto* l = new QHBoxLayout(w);
  // The margin of 20 keeps the hint clear of the row's text when it is used as the trailing
  // widget.
  l->setContentsMargins(20, 0, 0, 0);
  auto* label = new QLabel(text, w);
  QFont f = label->font();
  f.setPixelSize(12);
  label->setFont(f);
  label->setStyleSheet(QStringLiteral("color: #9AA1AA;"));
  l->addWidget(label);
  return w;
}

}  // namespace velmora::desk
