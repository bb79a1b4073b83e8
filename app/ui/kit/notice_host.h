// File: app/ui/kit/notice_host.h
//
// Transient notices at the bottom of a window. A window installs one
// `NoticeHost` on its root widget; the show functions find the nearest host
// above their context. Notices never queue: each new one first removes the
// one shown, so it replaces it at once.
//
//   showInfoSnackBar(this, texts->saved());
//   showErrorSnackBar(this, texts->couldNotSave());
#pragma once

#include <QFrame>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/util/ui_clock.h"

class QWidget;

namespace velmora::kit {

inline constexpr std::chrono::milliseconds kInfoNoticeDuration{1600};
inline constexpr std::chrono::milliseconds kErrorNoticeDuration{4000};
inline constexpr int kInfoNoticeWidth = 320;
inline constexpr int kErrorNoticeWidth = 360;

struct NoticeAction {
  QString label;
  std::function<void()> onPressed;
};

class NoticeHost final : public QObject {
  Q_OBJECT

 public:
  // Installs the host of the window whose root is `root`; `clock` (default:
  // Qt's timers) times the notices and must outlive the host.
  static NoticeHost* Install(QWidget* root, util::UiClock* clock = nullptr);
  // The nearest host at or above `context`, or nullptr.
  static NoticeHost* Of(const QWidget* context);
  ~NoticeHost() override;

  // The information notice: inverse-surface colours, 320 wide; it closes
  // after 1.6 s, or, with an action, stays until the action is pressed.
  void ShowInfo(const QString& text, std::optional<NoticeAction> action = std::nullopt);
  // The error notice: error-container colours, 360 wide, a close button;
  // it closes after 4 s or when closed; with an action, it stays until the
  // action is pressed or it is closed.
  void ShowError(const QString& text, std::optional<NoticeAction> action = std::nullopt);
  // Removes the notice shown, if any.
  void Clear();

  // The notice on screen, or nullptr.
  QFrame* current() const { return current_; }

 private:
  NoticeHost(QWidget* root, util::UiClock* clock);
  void AddAction(QFrame* notice, const NoticeAction& action, const char* color);
  QFrame* NewNotice(const char* role, int width, const QString& text, const char* text_color);
  void Present(QFrame* notice, std::optional<std::chrono::milliseconds> lasts);

  QWidget* root_;
  std::unique_ptr<util::UiClock> own_clock_;
  util::UiClock* clock_;
  QPointer<QFrame> current_;
  util::UiClock::TimerId timer_ = 0;
};

// The notices of the nearest host; nothing when there is none.
void showInfoSnackBar(const QWidget* context, const QString& text, std::optional<NoticeAction> action = std::nullopt);
void showErrorSnackBar(const QWidget* context, const QString& text, std::optional<NoticeAction> action = std::nullopt);
// "Copied <what>" in the window's language.
void showCopiedSnackBar(const QWidget* context, const QString& what);

}  // namespace velmora::kit
