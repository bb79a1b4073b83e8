// File: app/ui/kit/card_section.cc
#include "app/ui/kit/card_section.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/ui/kit/app_style.h"
#include "app/ui/kit/kit_labels.h"

namespace velmora::kit {
namespace {

// Builds a titled card out of widgets the caller hands over. The constructor stacks an optional
// heading above a QFrame, whose role property lets the style sheet draw it as a card. NewHeading
// returns a widget without a parent, which the section's layout adopts when it is added; the
// trailing and child widgets are taken over the same way.
QWidget* NewHeading(const QString& title, const std::optional<QString>& subtitle, QWidget* trailing) {
  auto* heading = new QWidget;
  auto* column = new QVBoxLayout(heading);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  QFont title_font = QApplication::font();
  title_font.setPixelSize(11);
  title_font.setWeight(QFont::Bold);
  title_font.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
  // The stretch of 1 gives the title all spare width and pushes the trailing widget to the right
  // edge.
  row->addWidget(NewTextLabel(title.toUpper(), title_font, kOnSurfaceVariant), 1);
  if (trailing) row->addWidget(trailing);
  column->addLayout(row);
  // An empty subtitle counts as none; a label for it would still add its line height and the 2 px
  // spacing.
  if (subtitle && !subtitle->isEmpty()) {
    QFont subtitle_font = QApplication::font();
    subtitle_font.setPixelSize(12);
    subtitle_font.setWeight(QFont::Normal);
    QLabel* label = NewTextLabel(*subtitle, subtitle_font, kOnSurfaceVariantFaint);
    label->setWordWrap(true);
    column->addWidget(label);
  }
  return heading;
}

}  // namespace

CardSection::CardSection(CardSectionSpec spec, QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  if (spec.title) {
    heading_ = NewHeading(*spec.title, spec.subtitle, spec.trailing);
    column->addWidget(heading_);
  } else if (spec.trailing) {
    spec.trailing->setParent(this);  // owned, as promised, though not shown
    spec.trailing->hide();
  }
  card_ = new QFrame;
  card_->setProperty(kRoleProperty, "card");
  auto* inside = new QVBoxLayout(card_);
  inside->setContentsMargins(spec.padding);
  inside->setSpacing(0);
  // Without a child the card is still shown, holding nothing but its padding.
  if (spec.child) inside->addWidget(spec.child);
  column->addWidget(card_);
}

}  // namespace velmora::kit
