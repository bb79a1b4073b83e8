// File: app/ui/connect/status_card.h
//
// The connect tab's status card: the state in words and colour with a dot
// that pulses while the connection starts or has failed, the one main
// action of the moment (connect, cancel, disconnect, try again or sign in)
// and, while the engine is up, the devices and messages shortcuts.
#pragma once

#include <QColor>
#include <QPushButton>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>

#include "app/bridge/halvern/records.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/account/form_parts.h"
#include "app/ui/connect/lines_tile.h"
#include "app/util/pending.h"

class QLabel;

namespace velmora::connect {

using bridge::TunnelState;

struct StateColors {
  QColor color;

  // The unknown state's entry for a state the table lacks.
  static StateColors of(TunnelState state);
  static QString localizedLabel(TunnelState state, const l10n::AppLocalizations& texts);
};

inline constexpr QRgb kNeedsLoginBlue = 0xFF2563EB;
inline constexpr QRgb kErrorRed = 0xFFDC2626;

// A 20-pixel square with a 9-pixel dot; while active an expanding, fading
// ring behind it, t from 0 to 1 every 1.4 s.
class PulsingDot final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kPeriodMs = 1400;

  explicit PulsingDot(QWidget* parent = nullptr);
  void Set(const QColor& color, bool active);
  bool running() const { return pulse_.state() == QAbstractAnimation::Running; }
  double t() const { return t_; }
  QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
  double t_ = 0;
  QVariantAnimation pulse_;
};

// The one button of the card. A sign-in that fails leaves it usable and
// shows nothing.
struct ActionRowInputs {
  TunnelState state = TunnelState::unknown;
  std::function<void()> onConnect;
  std::function<void()> onDisconnect;
  bool needsSignIn = false;
  // None outside a sign-in gate: the button then does nothing.
  std::function<util::Pending<util::Unit>(bool registerForm)> onSignIn;
};

class ActionRow final : public QWidget {
  Q_OBJECT

 public:
  ActionRow(const l10n::AppLocalizations& texts, QWidget* parent = nullptr);
  void Set(ActionRowInputs inputs);
  ui::BusyButton* button() const { return button_; }

 private:
  void Pressed();
  void Render();

  const l10n::AppLocalizations& texts_;
  ActionRowInputs in_;
  bool signingIn_ = false;
  ui::BusyButton* button_;
};

struct StatusCardInputs {
  bridge::TunnelStatus status;
  bool notSignedIn = false;
  int onlineCount = 1;  // both count this device
  int totalCount = 1;
  int unreadCount = 0;
  std::function<void()> onConnect;
  std::function<void()> onDisconnect;
  std::function<util::Pending<util::Unit>(bool registerForm)> onSignIn;
  std::function<void(int destination)> onNavigate;
  QString shownDeviceName;  // empty: no name chip
  std::function<void()> onEditName;
};

class StatusCard final : public QFrame {
  Q_OBJECT

 public:
  StatusCard(const l10n::AppLocalizations& texts, QWidget* parent = nullptr);
  void Set(StatusCardInputs inputs);

  PulsingDot* dot() const { return dot_; }
  ActionRow* actionRow() const { return action_; }
  QLabel* bigLine() const { return big_; }
  QWidget* quickActions() const { return quick_; }
  // Where the tab puts the network toggles, and what only a running
  // connection shows.
  QLayout* toggles() const { return toggles_; }
  QLayout* extras() const { return extras_; }

 private:
  const l10n::AppLocalizations& texts_;
  StatusCardInputs in_;
  PulsingDot* dot_;
  QLabel* stateLabel_;
  QLabel* big_;
  QLabel* sub_;
  ActionRow* action_;
  QWidget* quick_;
  LinesTile* devicesTile_;
  LinesTile* messagesTile_;
  QPushButton* nameChip_;
  QLayout* toggles_;
  QLayout* extras_;
};

}  // namespace velmora::connect
