// File: app/ui/kit/card_section.h
//
// `CardSection`: a titled group of rows: the heading (the title in capitals
// and the trailing button, the subtitle under them) 8 px above a card that
// holds the child inside `padding`. Without a title there is no heading, and
// a subtitle alone is not shown.
#pragma once

#include <QMargins>
#include <QString>
#include <QWidget>
#include <optional>

class QFrame;

namespace velmora::kit {

struct CardSectionSpec {
  std::optional<QString> title;
  std::optional<QString> subtitle;
  QWidget* trailing = nullptr;  // the section takes ownership
  QWidget* child = nullptr;     // likewise
  QMargins padding;
};

class CardSection final : public QWidget {
  Q_OBJECT

 public:
  explicit CardSection(CardSectionSpec spec, QWidget* parent = nullptr);

  QFrame* card() const { return card_; }
  // The heading, or nullptr without a title.
  QWidget* heading() const { return heading_; }

 private:
  QWidget* heading_ = nullptr;
  QFrame* card_;
};

}  // namespace velmora::kit
