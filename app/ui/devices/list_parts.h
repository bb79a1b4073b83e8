// File: app/ui/devices/list_parts.h
//
// The devices list's smaller rows: the group headers (a 7-pixel status
// dot, the upper-case label and a count; the offline one folds), this
// device's row, and the error panel shown in place of the list.
#pragma once

#include <QFrame>
#include <QString>

#include <functional>
#include <optional>

#include "app/ui/devices/peers_model.h"

class QLabel;

namespace velmora::devices {

class GroupHeader final : public QFrame {
  Q_OBJECT

 public:
  // onToggle given: the whole row folds and unfolds the group.
  GroupHeader(QRgb dotColor, std::function<void()> onToggle = {}, QWidget* parent = nullptr);
  void Set(const QString& label, int count, bool expanded);
  QWidget* dot() const { return dot_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  const std::function<void()> onToggle_;
  QWidget* dot_;
  QLabel* label_;
  QLabel* count_;
  QLabel* chevron_ = nullptr;
};

// This device in the list: laptop icon, name, address, a chevron.
class SelfRow final : public QFrame {
  Q_OBJECT

 public:
  SelfRow(std::function<void()> onTap, QWidget* parent = nullptr);
  void Set(const QString& name, const QString& address, bool online, bool selected);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  const std::function<void()> onTap_;
  QLabel* icon_;
  QLabel* name_;
  QLabel* address_;
  bool built_ = false, online_ = false, selected_ = false;
};

// Centred, at most 480 wide. Without a retry action: a progress mark and
// no button; with one: the error (or timer-off) icon by the text's kind,
// the title (else by kind), the text (3 lines at most) and the button.
struct ErrorPanelSpec {
  QString text;
  std::function<void()> retry;  // empty: a retry is on its way
  QString buttonLabel;
  std::optional<QString> title;
  QString timeoutTitle, unknownTitle;
};
QWidget* NewErrorPanel(const ErrorPanelSpec& spec, QWidget* parent = nullptr);

}  // namespace velmora::devices
