// File: app/ui/shell/home_nav.h
//
// The home page's navigation: the five destinations, the sidebar of the
// wide layout (expanded with labels from 735 logical pixels, else icons
// only) and the bottom bar of the narrow layout (below 520), with the
// unseen-files badge on the messages destination.
#pragma once

#include <QAbstractButton>
#include <QWidget>

#include <array>
#include <functional>
#include <map>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/ui/kit/icons.h"

class QHBoxLayout;
class QLabel;

namespace velmora::shell {

enum class HomeNavDest { connect, devices, files, features, settings };
inline constexpr int kHomeDestCount = 5;

struct HomeNavItem {
  HomeNavDest dest;
  kit::Icon outlined;
  kit::Icon filled;
};
extern const std::array<HomeNavItem, 4> kHomeMainItems;
extern const std::array<HomeNavItem, 1> kHomeFooterItems;

QString labelOf(HomeNavDest dest, const l10n::AppLocalizations& texts);

inline constexpr double kNarrowBelow = 520;
inline constexpr double kSidebarExpandedFrom = 735;
bool IsWideLayout(double width);
bool IsSidebarExpanded(double width);
// "99+" from 100 on.
QString BadgeChipText(int count);

using BadgeCounts = std::map<int, int>;
using OnSelect = std::function<void(int index)>;

class NavButton final : public QAbstractButton {
  Q_OBJECT

 public:
  NavButton(HomeNavItem item, int index, bool footer, QWidget* parent = nullptr);
  void setState(bool selected, bool expanded, int badge);
  int badge() const { return badge_; }
  bool expanded() const { return expanded_; }
  QSize sizeHint() const override;
  // Whether the last paint cut the label.
  bool labelElided() const { return labelElided_; }
  // The button's width that shows `label` whole.
  int expandedWidthFor(const QString& label) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont LabelFont(QFont font) const;

  const HomeNavItem item_;
  const bool footer_;
  bool selected_ = false;
  bool expanded_ = false;
  int badge_ = 0;
  bool labelElided_ = false;
};

// This device's default name as the sidebar footer shows it, cut with an
// ellipsis.
QLabel* NewSidebarDeviceName();

class HomeSidebar final : public QWidget {
  Q_OBJECT

 public:
  explicit HomeSidebar(OnSelect onSelect, QWidget* parent = nullptr);
  // The window width decides expanded or collapsed.
  void update(int selected, double availableWidth, const BadgeCounts& badges);
  bool expanded() const { return expanded_; }
  const std::vector<NavButton*>& buttons() const { return buttons_; }
  // Puts the account menu button (with `label`, this device's name, inside
  // it) in the footer in place of the plain identity row or of the button
  // before it, which goes.
  void setAccountButton(QWidget* button, QWidget* label);
  QWidget* accountButton() const { return accountButton_; }

 private:
  void PlaceIdentity();
  int ExpandedWidth() const;

  std::vector<NavButton*> buttons_;
  QWidget* brandName_;
  QHBoxLayout* identity_;
  QWidget* person_;
  QWidget* deviceName_;
  QWidget* accountButton_ = nullptr;
  bool expanded_ = false;
};

class HomeNavBar final : public QWidget {
  Q_OBJECT

 public:
  explicit HomeNavBar(OnSelect onSelect, QWidget* parent = nullptr);
  void update(int selected, const BadgeCounts& badges);
  QSize sizeHint() const override { return {360, 65}; }
  // The dot shown on a destination.
  bool dotShown(int index) const;
  // The destination the keyboard is on while the bar has the focus.
  int focusedIndex() const { return focused_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  OnSelect onSelect_;
  int selected_ = 0;
  int focused_ = 0;
  BadgeCounts badges_;
};

}  // namespace velmora::shell
