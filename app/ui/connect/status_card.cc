/*
 * Turns a tunnel state and the caller's callbacks into one card of labels, a dot, a main button
 * and shortcut tiles. StatusCard::Set stores the inputs, then pushes colour, copy, button inputs
 * and visibility down to the child widgets built once in the constructor. ActionRow keeps its own
 * copy of the inputs and adds the one piece of state that the card does not supply, whether a
 * sign-in is under way. Clicks read the stored inputs when they happen, so a later Set changes
 * what a button does without reconnecting signals.
 */
#include "app/ui/connect/status_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/ui/kit/app_style.h"
#include "app/ui/kit/icons.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/text_theme.h"
#include "app/util/logger.h"

namespace velmora::connect {
namespace {

constexpr auto kSignInIcon = static_cast<kit::Icon>(0xea77);
constexpr auto kLinkOff = static_cast<kit::Icon>(0xe16f);
constexpr auto kRefresh = static_cast<kit::Icon>(0xe5d5);

}  // namespace

// The switch has no default label, so a compiler can warn when an enumerator is added without a
// colour. A value outside the listed cases falls out of the switch to the grey at the end. QColor
// built from an integer like this ignores the top byte and is opaque; callers set transparency
// themselves.
StateColors StateColors::of(TunnelState state) {
  switch (state) {
    case TunnelState::stopped:
      return {QColor(0xFF9CA3AF)};
    case TunnelState::starting:
      return {QColor(0xFFD97706)};
    case TunnelState::running:
      return {QColor(0xFF16A34A)};
    case TunnelState::needsLogin:
      return {QColor(kNeedsLoginBlue)};
    case TunnelState::error:
      return {QColor(kErrorRed)};
    case TunnelState::unknown:
      break;
  }
  return {QColor(0xFFB8BEC7)};
}

// Must cover the same states as the colour table. The texts come from the caller's localisation
// object, so nothing here is cached between languages.
QString StateColors::localizedLabel(TunnelState state, const l10n::AppLocalizations& t) {
  switch (state) {
    case TunnelState::stopped:
      return t.stateDisconnected();
    case TunnelState::starting:
      return t.stateConnecting();
    case TunnelState::running:
      return t.stateConnected();
    case TunnelState::needsLogin:
      return t.stateLoginRequired();
    case TunnelState::error:
      return t.stateError();
    case TunnelState::unknown:
      break;
  }
  return t.stateUnknown();
}

PulsingDot::PulsingDot(QWidget* parent) : QWidget(parent) {
  setObjectName("statusCard.dot");
  setFixedSize(20, 20);
  pulse_.setStartValue(0.0);
  pulse_.setEndValue(1.0);
  pulse_.setDuration(kPeriodMs);
  // A count of -1 loops until stop() is called, so Set is what ends the pulse.
  pulse_.setLoopCount(-1);
  connect(&pulse_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    t_ = v.toDouble();
    update();
  });
}

// Meant to be called on each card update: a pulse already running keeps its phase and just takes
// the new colour. Stopping leaves the animation's last value behind, so t_ is put back to 0 by
// hand.
void PulsingDot::Set(const QColor& color, bool active) {
  color_ = color;
  if (active && !running()) pulse_.start();
  if (!active && running()) {
    pulse_.stop();
    t_ = 0;
  }
  update();
}

void PulsingDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QPointF centre(width() / 2.0, height() / 2.0);
  if (running()) {
    QColor ring = color_;
    // The ring fades as it grows. At t 0.5 it is 15 pixels wide with alpha 0.2; at t 1 it would be
    // 22 pixels, wider than the widget, but its alpha has reached 0.
    ring.setAlphaF(0.4 * std::clamp(1.0 - t_, 0.0, 1.0));
    p.setBrush(ring);
    const double d = 8 + 14 * t_;
    p.drawEllipse(centre, d / 2, d / 2);
  }
  // Drawn after the ring so that the solid dot covers the ring's middle.
  p.setBrush(color_);
  p.drawEllipse(centre, 4.5, 4.5);
}

ActionRow::ActionRow(const l10n::AppLocalizations& texts, QWidget* parent)
    : QWidget(parent), texts_(texts), button_(new ui::BusyButton(QString())) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  button_->setObjectName("connectTab.actionButton");
  button_->setMinimumHeight(44);
  // An ignored width hint lets the layout stretch the button, and a long translated label cannot
  // force the card wider.
  button_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  row->addWidget(button_);
  connect(button_, &QPushButton::clicked, this, &ActionRow::Pressed);
}

void ActionRow::Set(ActionRowInputs inputs) {
  in_ = std::move(inputs);
  Render();
}

// Rebuilds the whole look of the button from in_ and signingIn_. The order of the branches is the
// priority: a needed sign-in wins over the tunnel state. Pressed tests the same conditions in the
// same order, and the two must change together, or the label would promise something other than
// what a click does.
void ActionRow::Render() {
  const kit::ThemeRoles& roles = kit::CurrentRoles();
  const bool starting = in_.state == TunnelState::starting;
  const bool active = in_.state == TunnelState::running || in_.state == TunnelState::needsLogin;
  QString label;
  const char* kind = "filled";
  std::optional<kit::Icon> icon;
  bool spinning = false;
  if (in_.needsSignIn) {
    label = texts_.actionSignInToConnect();
    icon = kSignInIcon;
    // The flag outlives Set, so a card update in the middle of a sign-in does not bring the button
    // back early.
    spinning = signingIn_;
  } else if (starting) {
    label = texts_.actionCancel();
    spinning = true;
  } else if (active) {
    label = texts_.actionDisconnect();
    kind = "outlined";
    icon = kLinkOff;
  } else if (in_.state == TunnelState::error) {
    label = texts_.actionTryAgain();
    icon = kRefresh;
  } else {
    label = texts_.actionConnect();
    icon = kit::Icon::kLink;
  }
  button_->setBusy(false);
  button_->setText(label);
  button_->setProperty(kit::kKindProperty, kind);
  // Qt does not re-evaluate style sheet rules when a dynamic property changes; unpolish and polish
  // make the new kind take effect.
  button_->style()->unpolish(button_);
  button_->style()->polish(button_);
  const QColor ink(std::string_view(kind) == "filled" ? roles.onPrimary : roles.primary);
  // With no icon chosen, as for Cancel, an empty one replaces the icon of the previous state.
  button_->setIcon(icon ? kit::MakeIcon(*icon, ink, 18) : QIcon());
  // Cancel stays pressable while its spinner turns; a sign-in does not.
  if (spinning) {
    button_->setBusy(true);
    button_->setEnabled(starting);
  }
}

void ActionRow::Pressed() {
  const bool starting = in_.state == TunnelState::starting;
  const bool active = in_.state == TunnelState::running || in_.state == TunnelState::needsLogin;
  if (in_.needsSignIn) {
    // A second press while a sign-in is pending is dropped, so one request runs at a time.
    if (!in_.onSignIn || signingIn_) return;
    signingIn_ = true;
    // Shows the spinner before the callback runs; the continuation below renders again once the
    // flag is cleared.
    Render();
    // A failure is the gate's to report; the row only becomes usable again.
    in_.onSignIn(false).Then(this, [this](halvern::Result<util::Unit> done) {
      if (!done.ok()) util::DebugLine("connect_tab", "_handleSignIn failed: " + done.error().Message());
      signingIn_ = false;
      Render();
    });
    return;
  }
  // Cancel and Disconnect share one callback: stopping a tunnel that is still starting is the same
  // request as stopping one that runs.
  if (starting || active) {
    if (in_.onDisconnect) in_.onDisconnect();
    return;
  }
  // Reached from stopped, error and unknown, so Try again is a plain connect.
  if (in_.onConnect) in_.onConnect();
}

StatusCard::StatusCard(const l10n::AppLocalizations& texts, QWidget* parent) : QFrame(parent), texts_(texts) {
  const kit::TextTheme text = kit::AppTextTheme();
  setObjectName("statusCard");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 18, 20, 18);
  column->setSpacing(8);
  auto* stateRow = new QHBoxLayout;
  stateRow->setSpacing(6);
  dot_ = new PulsingDot;
  stateRow->addWidget(dot_);
  QFont stateFont = *text.labelMedium;
  stateFont.setBold(true);
  stateLabel_ = kit::NewTextLabel(QString(), stateFont, kit::kOnSurface);
  stateLabel_->setObjectName("statusCard.state");
  stateRow->addWidget(stateLabel_, 1);
  column->addLayout(stateRow);
  big_ = kit::NewTextLabel(QString(), *text.headlineSmall, kit::kOnSurface);
  big_->setObjectName("statusCard.big");
  big_->setWordWrap(true);
  sub_ = kit::NewTextLabel(QString(), *text.bodyMedium, kit::kOnSurfaceVariant);
  sub_->setObjectName("statusCard.sub");
  sub_->setWordWrap(true);
  column->addWidget(big_);
  column->addWidget(sub_);
  nameChip_ = new QPushButton;
  nameChip_->setObjectName("statusCard.nameChip");
  nameChip_->setProperty(kit::kKindProperty, "outlined");
  nameChip_->setFont(kit::Monospaced(*text.labelMedium));
  nameChip_->setToolTip(texts.deviceNameEditTooltip());
  // Connected once here; the lambda looks up the callback in in_ at click time and does nothing
  // while it is empty.
  connect(nameChip_, &QPushButton::clicked, this, [this] {
    if (in_.onEditName) in_.onEditName();
  });
  column->addWidget(nameChip_, 0, Qt::AlignLeft);
  auto* toggles = new QVBoxLayout;
  toggles->setContentsMargins(0, 0, 0, 0);
  column->addLayout(toggles);
  // Left empty and handed out through toggles(), which fixes its place between the name chip and
  // the action button.
  toggles_ = toggles;
  column->addSpacing(8);
  action_ = new ActionRow(texts);
  column->addWidget(action_);

  quick_ = new QWidget;
  quick_->setObjectName("statusCard.quickActions");
  auto* tiles = new QHBoxLayout(quick_);
  tiles->setContentsMargins(0, 4, 0, 0);
  devicesTile_ = new LinesTile(kit::Icon::kDevices, "statusCard.devicesTile", 48);
  messagesTile_ = new LinesTile(kit::Icon::kFolder, "statusCard.messagesTile", 48);
  tiles->addWidget(devicesTile_, 1);
  tiles->addWidget(messagesTile_, 1);
  column->addWidget(quick_);
  connect(devicesTile_, &QPushButton::clicked, this, [this] {
    if (in_.onNavigate) in_.onNavigate(1);
  });
  connect(messagesTile_, &QPushButton::clicked, this, [this] {
    if (in_.onNavigate) in_.onNavigate(2);
  });
  auto* extras = new QVBoxLayout;
  extras->setContentsMargins(0, 0, 0, 0);
  column->addLayout(extras);
  extras_ = extras;
}

// Replaces all inputs at once; a field the caller leaves out falls back to its default rather than
// keeping its former value.
void StatusCard::Set(StatusCardInputs inputs) {
  in_ = std::move(inputs);
  const TunnelState state = in_.status.state;
  const QColor color = StateColors::of(state).color;
  const bool starting = state == TunnelState::starting;
  const bool active = state == TunnelState::running || state == TunnelState::needsLogin;
  // Signed out, the card asks for a sign-in in the stopped, error and unknown states. While the
  // tunnel starts, runs or waits for login, the state's own copy stays.
  const bool signInCopy = in_.notSignedIn && (state == TunnelState::stopped || state == TunnelState::error ||
                                               state == TunnelState::unknown);
  dot_->Set(color, starting || state == TunnelState::error);
  stateLabel_->setText(StateColors::localizedLabel(state, texts_));
  // The dot keeps the state's colour; its text one that reads on the card.
  const QColor ink = kit::LegibleOn(color, QColor::fromRgba(kit::CurrentRoles().surfaceContainerLow));
  stateLabel_->setStyleSheet(QStringLiteral("color: %1").arg(ink.name()));
  const l10n::AppLocalizations& t = texts_;
  switch (state) {
    case TunnelState::stopped:
      big_->setText(t.bigCopyStopped()), sub_->setText(t.subCopyStopped());
      break;
    case TunnelState::starting:
      big_->setText(t.bigCopyStarting()), sub_->setText(t.subCopyStarting());
      break;
    case TunnelState::running:
      big_->setText(t.bigCopyRunning()), sub_->setText(t.subCopyRunning());
      break;
    case TunnelState::needsLogin:
      big_->setText(t.bigCopyNeedsLogin()), sub_->setText(t.subCopyNeedsLogin());
      break;
    case TunnelState::error:
      big_->setText(t.bigCopyError()), sub_->setText(t.subCopyError());
      break;
    case TunnelState::unknown:
      big_->setText(t.bigCopyUnknown()), sub_->setText(t.subCopyUnknown());
      break;
  }
  // Overrides the two copy lines set by the switch; the dot and the state label still show the
  // real state.
  if (signInCopy) {
    big_->setText(t.actionSignInToConnect());
    sub_->setText(t.subCopySignIn());
  }
  // The sign-in condition picks the same three states as signInCopy, so the headline and the
  // button agree.
  action_->Set({state, in_.onConnect, in_.onDisconnect, in_.notSignedIn && !active && !starting, in_.onSignIn});
  quick_->setVisible(active);
  nameChip_->setText(in_.shownDeviceName + QStringLiteral("  ✎"));
  nameChip_->setVisible(!in_.shownDeviceName.isEmpty());
  devicesTile_->setLines(t.navDevices() + "\n" + t.quickActionDevicesOnline(in_.onlineCount, in_.totalCount));
  messagesTile_->setLines(t.navFiles() + "\n" +
                         (in_.unreadCount == 0 ? t.quickActionFilesHint() : t.quickActionFilesUnread(in_.unreadCount)));
  QColor tint = color;
  tint.setAlphaF(0.06);
  QColor border = color;
  border.setAlphaF(0.35);
  // The selector names this frame, so the child widgets do not inherit the border. HexArgb is
  // needed to carry the alpha: for the running green the background becomes #0f16a34a and the
  // border #5916a34a.
  setStyleSheet(QStringLiteral("QFrame#statusCard { background: %1; border: 1px solid %2; border-radius: 16px; }")
                    .arg(tint.name(QColor::HexArgb), border.name(QColor::HexArgb)));
}

}  // namespace velmora::connect
