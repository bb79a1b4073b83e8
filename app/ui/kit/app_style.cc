// File: app/ui/kit/app_style.cc
#include "app/ui/kit/app_style.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>
#include <cmath>

#include "app/ui/kit/app_theme.h"

namespace velmora::kit {
namespace {

constexpr double kFieldRadius = 10;
constexpr double kFocusBorderWidth = 1.4;
constexpr double kFocusRingWidth = 2;

// The action of an information notice in the light theme sits on the dark
// inverse surface, where the primary colour is too dark to read: a light
// tone of it instead.
constexpr QRgb kPrimaryOnDarkSurface = 0xFFB8C6FF;

// Changed only by ApplyAppTheme; CurrentBrightness reports light until the first call.
Brightness g_brightness = Brightness::kLight;

// Writes a colour for a style sheet with its alpha scaled by the opacity and rounded to 0..255. An
// opaque colour at 0.08 gives 255 * 0.08 + 0.5 = 20.9, written as 20.
QString Css(QRgb rgb, double opacity = 1.0) {
  return QString("rgba(%1, %2, %3, %4)")
      .arg(qRed(rgb))
      .arg(qGreen(rgb))
      .arg(qBlue(rgb))
      .arg(static_cast<int>(qAlpha(rgb) * opacity + 0.5));
}

// Text fields: filled with the low surface container, a 1 px border in the
// outline-variant colour, 1.4 px in the primary colour while focused.
class AppProxyStyle final : public QProxyStyle {
 public:
  AppProxyStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}

  // Takes over the line-edit panel, its frame and the focus rectangle; other elements go to the
  // Fusion base style.
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    if (element == PE_PanelLineEdit) {
      const ThemeRoles& r = CurrentRoles();
      const bool focused = option->state & State_HasFocus;
      const double width = focused ? kFocusBorderWidth : 1.0;
      // A pen is centred on its path, so the box shrinks by half the pen width, 0.7 while focused,
      // to keep the whole border inside the field.
      const QRectF box = QRectF(option->rect).adjusted(width / 2, width / 2, -width / 2, -width / 2);
      painter->save();
      painter->setRenderHint(QPainter::Antialiasing);
      painter->setBrush(QColor::fromRgba(r.surfaceContainerLow));
      painter->setPen(QPen(QColor::fromRgba(focused ? r.primary : r.outlineVariant), width));
      painter->drawRoundedRect(box, kFieldRadius, kFieldRadius);
      painter->restore();
      return;
    }
    if (element == PE_FrameLineEdit) return;  // drawn with the panel
    if (element == PE_FrameFocusRect) {
      // The ring shows only when focus was moved by the keyboard, not after a mouse click. It
      // follows the widget's full rectangle, as option->rect may cover only the contents.
      if (option->state & State_KeyboardFocusChange) PaintFocusRing(*painter, QRectF(widget ? widget->rect() : option->rect));
      return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
  }
};

// Enter and Return press the focused button, as Space does.
class EnterPressesButtons final : public QObject {
 public:
  using QObject::QObject;

 protected:
  // Installed on the application, this sees the events of every object in it, so it lets through
  // whatever is not a plain Enter press on a focused, enabled button.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    // The Enter key of the numeric keypad carries KeypadModifier, which is masked out; with Ctrl,
    // Shift or another modifier the key keeps its usual meaning.
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    auto* button = qobject_cast<QAbstractButton*>(watched);
    if (button == nullptr || !button->hasFocus() || !button->isEnabled()) return false;
    button->click();
    // Consuming the press keeps it from also reaching the button or, through it, a dialog's
    // default button.
    return true;
  }
};

}  // namespace

// Fills a template whose colours are "@" tokens with the roles of the given brightness. It reads
// no current theme state, so it can build the sheet for either brightness.
QString AppStyleSheet(Brightness brightness) {
  const ThemeRoles& r = themeRoles(brightness);
  // Widgets choose their rules through the dynamic properties kitKind, kitRole and kitColor; Qt
  // does not re-evaluate these selectors by itself when a property changes later. QLineEdit sets
  // only padding and text colour, since AppProxyStyle draws its fill and border. The last rule
  // names both type and property, so it outranks the general kitColor rule for notice buttons.
  QString sheet = R"(
QToolTip { background: @inverseSurface; color: @onInverseSurface; border: none; padding: 4px 8px; }
QPushButton { border: none; border-radius: 8px; padding: 6px 12px; background: transparent; color: @primary; }
QPushButton:hover { background: @primaryHover; }
QPushButton:disabled { color: @disabledText; }
QPushButton[kitKind="filled"], QPushButton[kitKind="danger"] {
  border-radius: 10px; padding: 9px 18px; font-size: 14px; font-weight: 600; }
QPushButton[kitKind="filled"] { background: @primary; color: @onPrimary; }
QPushButton[kitKind="danger"] { background: @error; color: @onError; }
QPushButton[kitKind="filled"]:disabled, QPushButton[kitKind="danger"]:disabled {
  background: @disabledFill; color: @disabledText; }
QPushButton[kitKind="outlined"] { border: 1px solid @outline; border-radius: 10px; padding: 8px 16px; }
QPushButton[kitKind="icon"] { padding: 4px; border-radius: 16px; }
QPushButton[kitKind="chip"], QPushButton[kitKind="chip-chosen"] {
  border: 1px solid @outlineVariant; border-radius: 8px; padding: 4px 10px; color: @onSurface; }
QPushButton[kitKind="chip-chosen"] { background: @primaryTint; border-color: @primaryEdge; }
QLineEdit { padding: 7px 10px; color: @onSurface; }
QFrame[kitRole="card"] { background: @surfaceContainerLow; border: 1px solid @outlineVariant; border-radius: 14px; }
QFrame[kitRole="divider"] { background: @outlineVariant; border: none; }
QFrame[kitRole="notice-info"] { background: @inverseSurface; border-radius: 10px; }
QFrame[kitRole="notice-error"] { background: @errorContainer; border-radius: 10px; }
QFrame[kitRole="sheet"] { background: @surface; border-top-left-radius: 14px; border-top-right-radius: 14px; }
QFrame[kitRole="scrim"] { background: @scrim; }
QDialog { background: @surface; }
QLabel { color: @onSurface; }
*[kitColor="onSurface"] { color: @onSurface; }
*[kitColor="onSurfaceVariant"] { color: @onSurfaceVariant; }
*[kitColor="onSurfaceVariantFaint"] { color: @onSurfaceVariantFaint; }
*[kitColor="primary"] { color: @primary; }
*[kitColor="disabled"] { color: @disabledText; }
*[kitColor="onInverseSurface"] { color: @onInverseSurface; }
*[kitColor="onErrorContainer"] { color: @onErrorContainer; }
*[kitColor="error"] { color: @error; }
QPushButton[kitColor="onInverseSurface"] { color: @primaryOnInverse; font-weight: 600; }
)";
  const struct {
    const char* name;
    QString css;
  } values[] = {
      // Longer names first: "@primaryHover" must not be read as "@primary".
      {"@primaryOnInverse", Css(brightness == Brightness::kDark ? r.primary : kPrimaryOnDarkSurface)},
      {"@primaryHover", Css(r.primary, 0.08)},
      {"@primaryTint", Css(r.primary, 0.10)},
      {"@primaryEdge", Css(r.primary, 0.40)},
      {"@primary", Css(r.primary)},
      {"@onPrimary", Css(r.onPrimary)},
      {"@onSurfaceVariantFaint", Css(r.onSurfaceVariant, 0.75)},
      {"@onSurfaceVariant", Css(r.onSurfaceVariant)},
      {"@onSurface", Css(r.onSurface)},
      {"@surfaceContainerLow", Css(r.surfaceContainerLow)},
      {"@surface", Css(r.surface)},
      {"@outlineVariant", Css(r.outlineVariant)},
      {"@outline", Css(r.outline)},
      {"@onErrorContainer", Css(r.onErrorContainer)},
      {"@errorContainer", Css(r.errorContainer)},
      {"@onError", Css(r.onError)},
      {"@error", Css(r.error)},
      {"@onInverseSurface", Css(r.onInverseSurface)},
      {"@inverseSurface", Css(r.inverseSurface)},
      {"@disabledText", Css(r.onSurface, 0.38)},
      {"@disabledFill", Css(r.onSurface, 0.12)},
      {"@scrim", Css(0xFF000000, 0.32)},
  };
  // Plain text replacement in table order. The "@" belongs to each key, so "@primary" does not
  // match inside "@onPrimary". A new token needs an entry here, placed before any shorter name it
  // begins with.
  for (const auto& v : values) sheet.replace(v.name, v.css);
  return sheet;
}

// Can be called again for each change of brightness: style and key filter are installed once,
// while font, palette and sheet are set on every call.
void ApplyAppTheme(QApplication& app, Brightness brightness) {
  // Set first, so that code repainting during the calls below already gets the new value from
  // CurrentBrightness.
  g_brightness = brightness;
  static bool style_set = false;
  if (!style_set) {
    app.setStyle(new AppProxyStyle);  // the application owns it
    // Parented to the application, which deletes it; installing one per call would pile up
    // filters.
    app.installEventFilter(new EnterPressesButtons(&app));
    style_set = true;
  }
  // Starting from the current font keeps its size and weight. The second family supplies glyphs
  // the first lacks.
  QFont font = app.font();
  font.setFamilies({"DejaVu Sans", "WenQuanYi Micro Hei"});
  app.setFont(font);
  app.setPalette(buildAppTheme(brightness));
  app.setStyleSheet(AppStyleSheet(brightness));
}

Brightness CurrentBrightness() { return g_brightness; }

// The WCAG contrast ratio, from 1 for equal luminance to 21 for black on white. The order of the
// arguments does not matter, and alpha is ignored.
double ContrastRatio(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    // Undoes the sRGB curve, so that the weights below apply to linear light.
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  // The added 0.05 also keeps the divisor above zero: black on black gives 0.05 / 0.05 = 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Moves the ink away from the background's lightness in steps of about 10 percent until the
// contrast reaches 3. Ink that already has it comes back unchanged.
QColor LegibleOn(QColor ink, const QColor& behind) {
  const bool lightBehind = behind.lightnessF() >= 0.5;
  // The limit of 12 steps ends the loop for colours that cannot get there, such as black ink on a
  // dark ground, which lighter() leaves black; the result may then stay below 3.
  for (int i = 0; i < 12 && ContrastRatio(ink, behind) < 3.0; i++) ink = lightBehind ? ink.darker(110) : ink.lighter(110);
  return ink;
}

// Pen, brush and render hints are restored at the end, so callers can go on painting with their
// own settings.
void PaintFocusRing(QPainter& painter, const QRectF& box) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(QColor::fromRgba(CurrentRoles().primary), kFocusRingWidth));
  // Half the pen width, 1 here, so the ring lies wholly inside the box and is not clipped at the
  // widget's edge.
  const double inset = kFocusRingWidth / 2;
  painter.drawRoundedRect(box.adjusted(inset, inset, -inset, -inset), 8, 8);
  painter.restore();
}

}  // namespace velmora::kit
