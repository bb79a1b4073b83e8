#include "app/ui/connect/network_toggles.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <string>
#include <utility>

#include "app/ui/kit/app_style.h"
#include "app/ui/kit/icons.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/text_theme.h"
#include "app/util/logger.h"

namespace velmora::connect {
namespace {

constexpr auto kLan = static_cast<kit::Icon>(0xeb2f);
constexpr auto kSparkle = static_cast<kit::Icon>(0xe65f);

// One toggle: icon, bold label over a one-line hint, and the switch; both
// lines end in "…" when the half of the card is short, whole in a tooltip.
QWidget* NewToggleRow(kit::Icon icon, const QString& label, QLabel** labelOut, QLabel** hintOut, kit::Switch* sw) {
  const kit::TextTheme text = kit::AppTextTheme();
  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(10, 6, 10, 6);
  auto* glyph = new QLabel;
  glyph->setPixmap(kit::IconPixmap(icon, QColor(kit::CurrentRoles().onSurfaceVariant), 18));
  line->addWidget(glyph);
  auto* column = new QVBoxLayout;
  column->setSpacing(0);
  QFont bold = *text.labelMedium;
  bold.setBold(true);
  QLabel* name = kit::NewElidedLabel(label, bold, kit::kOnSurface);
  QLabel* hint = kit::NewElidedLabel(QString(), *text.bodySmall, kit::kOnSurfaceVariant);
  column->addWidget(name);
  column->addWidget(hint);
  line->addLayout(column, 1);
  sw->setCheckable(true);
  line->addWidget(sw);
  if (labelOut) *labelOut = name;
  *hintOut = hint;
  return row;
}

}  // namespace

NetworkToggles::NetworkToggles(bridge::Halvern& halvern, state::AppPrefs& prefs, state::TunnelController& controller,
                               const l10n::AppLocalizations& texts, QWidget* parent)
    : QWidget(parent), halvern_(halvern), prefs_(prefs), controller_(controller), texts_(texts),
      tun_(new kit::Switch), proxy_(new kit::Switch) {
  setObjectName("networkToggles");
  tun_->setObjectName("networkToggles.tun");
  proxy_->setObjectName("networkToggles.systemProxy");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  QLabel* tunHint = nullptr;
  row->addWidget(NewToggleRow(kit::Icon::kHub, QStringLiteral("TUN"), nullptr, &tunHint, tun_), 1);
  tunHint->setText(texts.desktopTunHint());
  auto* divider = new QFrame;
  divider->setProperty(kit::kRoleProperty, "divider");
  divider->setFixedWidth(1);
  row->addWidget(divider);
  row->addWidget(NewToggleRow(kLan, texts.proxySystemProxyLabel(), &proxyLabel_, &proxyHint_, proxy_), 1);
  connect(tun_, &QAbstractButton::clicked, this, [this](bool on) { ToggleTun(on); });
  connect(proxy_, &QAbstractButton::clicked, this, [this](bool on) { ToggleSystemProxy(on); });
  auto onChange = [this] {
    Render();
    RefreshProxyStatus();
  };
  prefsListener_ = prefs_.AddListener(onChange);
  controllerListener_ = controller_.AddListener(onChange);
  Render();
  RefreshProxyStatus();
}

NetworkToggles::~NetworkToggles() {
  prefs_.RemoveListener(prefsListener_);
  controller_.RemoveListener(controllerListener_);
}

void NetworkToggles::Render() {
  const bool proxyUp = proxyStatus_.running && !proxyStatus_.addr.empty();
  tun_->setChecked(prefs_.useSystemTun());
  proxy_->setChecked(prefs_.proxySystemProxyEnabled());
  // It can always be switched off, and on only while the local proxy runs.
  const bool enabled = !busy_ && (prefs_.proxySystemProxyEnabled() || proxyUp);
  proxy_->setEnabled(enabled);
  proxyLabel_->setProperty(kit::kColorProperty, enabled ? kit::kOnSurface : kit::kDisabledColor);
  proxyLabel_->style()->unpolish(proxyLabel_);
  proxyLabel_->style()->polish(proxyLabel_);
  proxyHint_->setText(proxyUp ? texts_.desktopSystemProxyHintActive(prefs_.proxyListenPort())
                              : texts_.desktopSystemProxyHintInactive());
}

void NetworkToggles::ToggleTun(bool on) {
  (void)prefs_.setUseSystemTun(on);
  if (controller_.status().state == bridge::TunnelState::running) {
    kit::showInfoSnackBar(this, texts_.useSystemTunChangeReconnect(on ? "on" : "off"));
  }
}

void NetworkToggles::ToggleSystemProxy(bool on) {
  if (busy_) return;
  if (on && (!proxyStatus_.running || proxyStatus_.addr.empty())) {
    kit::showInfoSnackBar(this, texts_.proxySystemProxyNeedProxyOn());
    Render();
    return;
  }
  busy_ = true;
  Render();
  const std::string url = on ? proxyStatus_.addr : std::string();
  util::Pending<bridge::ProxySystemProxyResult>::Of(
      this, [this, on, url](QObject* ctx, auto done) { halvern_.setSystemProxy(on, url, ctx, done); })
      .Then(this, [this, on](halvern::Result<bridge::ProxySystemProxyResult> result) {
        // A failure of the engine call leaves the stored choice as it was.
        if (result.ok()) {
          (void)prefs_.setProxySystemProxyEnabled(on ? result->applied : false);
          if (!result->error.empty()) {
            kit::showInfoSnackBar(this, QString::fromStdString(result->error));
          } else if (!result->available) {
            kit::showInfoSnackBar(this, texts_.proxySystemProxyUnavailable());
          } else if (result->applied) {
            kit::showInfoSnackBar(this, on ? texts_.proxySystemProxyAppliedSnack()
                                           : texts_.proxySystemProxyClearedSnack());
          }
          RefreshProxyStatus();
        }
        busy_ = false;
        Render();
      });
}

void NetworkToggles::RefreshProxyStatus() {
  if (refreshing_) return;
  refreshing_ = true;
  util::Pending<bridge::ProxyStatus>::Of(this, [this](QObject* ctx, auto done) { halvern_.proxyStatus(ctx, done); })
      .Then(this, [this](halvern::Result<bridge::ProxyStatus> status) {
        refreshing_ = false;
        if (!status.ok()) return;  // the previous status stays
        proxyStatus_ = *status;
        Render();
      });
}

MeshExecNudge::MeshExecNudge(bridge::Halvern& halvern, state::AppPrefs& prefs, const l10n::AppLocalizations& texts,
                             std::function<void()> onLearnMore, QWidget* parent)
    : QFrame(parent), halvern_(halvern), prefs_(prefs), texts_(texts) {
  const kit::TextTheme text = kit::AppTextTheme();
  setObjectName("meshExecNudge");
  QColor tint(kit::CurrentRoles().primary);
  tint.setAlphaF(0.08);
  setStyleSheet(QStringLiteral("QFrame#meshExecNudge { background: %1; border-radius: 12px; }")
                    .arg(tint.name(QColor::HexArgb)));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(14, 10, 8, 12);
  auto* head = new QHBoxLayout;
  auto* sparkle = new QLabel;
  sparkle->setPixmap(kit::IconPixmap(kSparkle, QColor(kit::CurrentRoles().primary), 18));
  head->addWidget(sparkle);
  QFont bold = *text.titleSmall;
  bold.setBold(true);
  head->addWidget(kit::NewTextLabel(texts.sectionMeshExec(), bold, kit::kOnSurface), 1);
  QPushButton* dismiss = kit::NewIconButton(kit::Icon::kClose, 18);
  dismiss->setObjectName("meshExecNudge.dismiss");
  dismiss->setToolTip(texts.actionDismiss());
  head->addWidget(dismiss);
  column->addLayout(head);
  QLabel* body = kit::NewTextLabel(texts.meshExecNudgeBody(), *text.bodySmall, kit::kOnSurfaceVariant);
  body->setWordWrap(true);
  column->addWidget(body);
  auto* buttons = new QHBoxLayout;
  enable_ = new ui::BusyButton(texts.lockScreenHostPrivacyConfirm());
  enable_->setObjectName("meshExecNudge.enable");
  enable_->setProperty(kit::kKindProperty, "filled");
  enable_->setIcon(kit::MakeIcon(kit::Icon::kTerminal, QColor(kit::CurrentRoles().onPrimary), 16));
  auto* learn = new QPushButton(texts.meshExecNudgeLearnMore());
  learn->setObjectName("meshExecNudge.learnMore");
  learn->setProperty(kit::kKindProperty, "text");
  buttons->addWidget(enable_);
  buttons->addWidget(learn);
  buttons->addStretch(1);
  column->addLayout(buttons);
  connect(dismiss, &QPushButton::clicked, this, [this] { (void)prefs_.markMeshExecNudgeSeen(); });
  connect(enable_, &QPushButton::clicked, this, &MeshExecNudge::Enable);
  connect(learn, &QPushButton::clicked, this, [onLearnMore = std::move(onLearnMore)] {
    if (onLearnMore) onLearnMore();
  });
  prefsListener_ = prefs_.AddListener([this] { Render(); });
  Render();
  util::Pending<bridge::MeshExecStatus>::Of(this, [this](QObject* ctx, auto done) { halvern_.meshExecStatus(ctx, done); })
      .Then(this, [this](halvern::Result<bridge::MeshExecStatus> status) {
        if (status.ok()) running_ = status->running;  // a failure keeps what was known
        Render();
      });
}

MeshExecNudge::~MeshExecNudge() { prefs_.RemoveListener(prefsListener_); }

// With the preference on, the feature is on: the connection turns the
// service on after each connect, so a status read before that (running
// false) is no reason to offer it.
bool MeshExecNudge::due() const {
  if (prefs_.seenMeshExecNudge() || prefs_.meshExecEnabled()) return false;
  return !running_.value_or(false);
}

void MeshExecNudge::Render() {
  if (!due()) hide();
  enable_->setBusy(busy_);
}

// A failing call is dropped after busy clears: the hint stays, nothing shows.
void MeshExecNudge::Enable() {
  if (busy_) return;
  busy_ = true;
  Render();
  util::Pending<bridge::MeshExecStatus>::Of(
      this, [this](QObject* ctx, auto done) { halvern_.setMeshExecEnabled(true, ctx, done); })
      .Then(this, [this](halvern::Result<bridge::MeshExecStatus> status) {
        busy_ = false;
        if (!status.ok()) {
          util::DebugLine("connect_tab", "enabling remote commands failed: " + status.error().Message());
          Render();
          return;
        }
        running_ = status->running;
        if (status->running) {
          (void)prefs_.setMeshExecEnabled(true);
          (void)prefs_.markMeshExecNudgeSeen();
          kit::showInfoSnackBar(this, texts_.meshExecNudgeEnabledSnack());
        } else if (!status->error.empty()) {
          kit::showInfoSnackBar(this, QString::fromStdString(status->error));
        }
        Render();
      });
}

}  // namespace velmora::connect
