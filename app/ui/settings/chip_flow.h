// File: app/ui/settings/chip_flow.h
//
// `ChipFlow`: a layout that places its items in rows, left to right,
// starting a new row when the next item would pass the right edge; its
// height follows its width.
#pragma once

#include <QLayout>
#include <QList>

namespace velmora::settings {

class ChipFlow final : public QLayout {
 public:
  ChipFlow(QWidget* parent, int spacing, int runSpacing);
  ~ChipFlow() override;

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override { return items_.value(index); }
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return Place(QRect(0, 0, width, 0), false); }
  QSize minimumSize() const override;
  QSize sizeHint() const override { return minimumSize(); }
  void setGeometry(const QRect& rect) override;

 private:
  // Lays the items out in rect (moving them when apply); the height used.
  int Place(const QRect& rect, bool apply) const;

  QList<QLayoutItem*> items_;
  int spacing_;
  int runSpacing_;
};

}  // namespace velmora::settings
