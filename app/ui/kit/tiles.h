// File: app/ui/kit/tiles.h
//
// List rows: `CopyableTile` (a label above a selectable value; a click,
// or Enter or Space while it has focus, copies the value and says so), `KeyValueTile` (an icon, a label and a
// value under it or at the row's end) and `RowDivider` (a 1 px line
// indented by 16 at both ends).
#pragma once

#include <QFrame>
#include <QString>

#include "app/ui/kit/icons.h"

class QLabel;

namespace velmora::kit {

// What an empty value shows.
inline constexpr char16_t kNoValue = u'\u2014';

class CopyableTile final : public QFrame {
  Q_OBJECT

 public:
  CopyableTile(QString label, QString value, bool monospace, QWidget* parent = nullptr);

  QLabel* valueLabel() const { return value_label_; }
  // The copy icon, or nullptr for an empty value.
  QLabel* copyIcon() const { return copy_icon_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Copy();

  QString label_;
  QString value_;
  QLabel* value_label_;
  QLabel* copy_icon_ = nullptr;
};

struct KeyValueTileSpec {
  Icon icon;
  QString label;
  QString value;
  bool monospace = false;
  bool valueBelow = false;
};

class KeyValueTile final : public QFrame {
  Q_OBJECT

 public:
  explicit KeyValueTile(KeyValueTileSpec spec, QWidget* parent = nullptr);
};

class RowDivider final : public QWidget {
  Q_OBJECT

 public:
  explicit RowDivider(QWidget* parent = nullptr);
};

}  // namespace velmora::kit
