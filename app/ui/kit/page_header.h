// File: app/ui/kit/page_header.h
//
// `PageHeader`: a page's title row: the leading button and a 12 px gap,
// the title (22 px, 24 px in a wide window) with the subtitle 2 px below it
// taking the remaining width, then the actions, 8 px apart. Narrow or wide
// follows the window's width, not the header's.
#pragma once

#include <QMargins>
#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

class QLabel;
class QHBoxLayout;

namespace velmora::kit {

struct PageHeaderSpec {
  QString title;
  std::optional<QString> subtitle;
  std::vector<QWidget*> actions;  // the header takes ownership
  QWidget* leading = nullptr;     // likewise
  // Replaces the padding of both widths when given.
  std::optional<QMargins> padding;
};

class PageHeader final : public QWidget {
  Q_OBJECT

 public:
  explicit PageHeader(PageHeaderSpec spec, QWidget* parent = nullptr);

  bool wide() const { return wide_; }
  QLabel* titleLabel() const { return title_; }

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Restyle();

  std::optional<QMargins> padding_;
  QHBoxLayout* row_;
  QLabel* title_;
  QWidget* watched_window_ = nullptr;
  bool wide_ = false;
};

}  // namespace velmora::kit
