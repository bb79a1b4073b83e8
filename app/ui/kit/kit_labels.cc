// File: app/ui/kit/kit_labels.cc
#include "app/ui/kit/kit_labels.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>

#include "app/ui/kit/app_style.h"

namespace velmora::kit {
namespace {

// Makes the kit's labels and icon buttons, storing each colour role as a dynamic property for the
// style sheet to match. ElidedLabel keeps the whole text and works out the cut one from the
// current font and width whenever it paints or is asked, so a resize leaves nothing stale.
class ElidedLabel final : public QLabel {
 public:
  using QLabel::QLabel;
  // A minimum width of zero lets a layout squeeze the label below its text's width; the height
  // stays that of QLabel.
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
  bool elided() const { return Shown() != text(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()), palette(), isEnabled(), Shown(),
                          foregroundRole());
  }
  bool event(QEvent* e) override {
    // The whole text, only while it is cut.
    if (e->type() == QEvent::ToolTip) setToolTip(elided() ? text() : QString());
    // QLabel shows the tooltip in here, so its text has to be set before this call.
    return QLabel::event(e);
  }

 private:
  QString Shown() const { return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width()); }
};

}  // namespace

QLabel* NewElidedLabel(const QString& text, const QFont& font, const char* color_role, QWidget* parent) {
  auto* label = new ElidedLabel(text, parent);
  label->setFont(font);
  label->setProperty(kColorProperty, color_role);
  label->setTextFormat(Qt::PlainText);
  // Ignored makes the layout disregard the text's width as a hint, so a long text does not widen
  // the window.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return label;
}

bool IsElided(const QLabel& label) {
  // A label of another class fails the cast and counts as not cut.
  const auto* elided = dynamic_cast<const ElidedLabel*>(&label);
  return elided != nullptr && elided->elided();
}

QLabel* NewTextLabel(const QString& text, const QFont& font, const char* color_role, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  label->setProperty(kColorProperty, color_role);
  label->setTextFormat(Qt::PlainText);  // texts come from peers and users, never markup
  return label;
}

QLabel* NewIconLabel(Icon icon, int pixel_size, const char* color_role, QWidget* parent) {
  // Without the font the text is empty, but the fixed size below still holds the icon's place.
  auto* label = new QLabel(IconFontLoaded() ? IconText(icon) : QString(), parent);
  label->setFont(IconFont(pixel_size));
  label->setFixedSize(pixel_size, pixel_size);
  label->setAlignment(Qt::AlignCenter);
  label->setProperty(kColorProperty, color_role);
  return label;
}

QPushButton* NewIconButton(Icon icon, int pixel_size, const char* color_role, QWidget* parent) {
  auto* button = new QPushButton(IconFontLoaded() ? IconText(icon) : QString(), parent);
  button->setProperty(kKindProperty, "icon");
  button->setProperty(kColorProperty, color_role);
  button->setFont(IconFont(pixel_size));
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// Works on its own copy of the font. The style hint steers Qt to a fixed-pitch font if no family
// matches the name.
QFont Monospaced(QFont font) {
  font.setFamily("monospace");
  font.setStyleHint(QFont::Monospace);
  return font;
}

}  // namespace velmora::kit
