#include "app/ui/settings/network_access_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/ui/kit/app_style.h"
#include "app/ui/kit/card_section.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/text_theme.h"
#include "app/ui/kit/tiles.h"
#include "app/ui/settings/chip_flow.h"
#include "app/ui/settings/settings_rules.h"

namespace velmora::settings {
namespace {

using halvern::Result;
using util::Pending;
using util::Unit;

constexpr char kAdvertiseConflict[] = "exit_node_advertise_conflicts_use";

QPushButton* NewChip(const QString& text, const QString& name, bool enabled, std::optional<kit::Icon> icon,
                     bool shared) {
  auto* chip = new QPushButton(text);
  chip->setObjectName(name);
  chip->setEnabled(enabled);
  chip->setFont(kit::Monospaced(*kit::AppTextTheme().labelLarge));
  const QColor primary = QColor::fromRgba(kit::CurrentRoles().primary);
  if (icon) chip->setIcon(kit::MakeIcon(*icon, shared ? primary : MutedColor(), 16));
  // Colours by the app's style sheet, which follows a change of theme.
  chip->setProperty(kit::kKindProperty, shared ? "chip-chosen" : "chip");
  if (shared) chip->setLayoutDirection(Qt::RightToLeft);  // the close icon after the text
  return chip;
}

}  // namespace

// The custom network dialog.

CustomCidrDialog::CustomCidrDialog(QWidget* parent, const l10n::AppLocalizations& t) : QDialog(parent) {
  setObjectName("customCidrDialog");
  setWindowTitle(t.shareLocalNetworkCustomDialogTitle());
  setModal(true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 20, 24, 16);
  column->setSpacing(12);
  column->addWidget(kit::NewTextLabel(t.shareLocalNetworkCustomDialogTitle(), *kit::AppTextTheme().titleLarge,
                                      kit::kOnSurface));
  field_ = new QLineEdit;
  field_->setObjectName("customCidr.field");
  field_->setFont(kit::Monospaced(*kit::AppTextTheme().bodyLarge));
  field_->setPlaceholderText(t.shareLocalNetworkCustomDialogHint());
  field_->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  field_->setMinimumWidth(280);
  connect(field_, &QLineEdit::returnPressed, this, [this] { submit(); });
  column->addWidget(field_);
  errorLabel_ = kit::NewTextLabel(t.shareLocalNetworkCustomInvalid(), *kit::AppTextTheme().bodySmall, kit::kErrorColor);
  errorLabel_->setObjectName("customCidr.error");
  errorLabel_->setWordWrap(true);
  errorLabel_->hide();
  column->addWidget(errorLabel_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new QPushButton(t.actionCancel());
  cancel->setObjectName("customCidr.cancel");
  cancel->setProperty(kit::kKindProperty, "text");
  auto* save = new QPushButton(t.actionSave());
  save->setObjectName("customCidr.save");
  save->setProperty(kit::kKindProperty, "text");
  save->setAutoDefault(false);
  cancel->setAutoDefault(false);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(save, &QPushButton::clicked, this, [this] { submit(); });
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  column->addLayout(buttons);
  field_->setFocus();
}

void CustomCidrDialog::submit() {
  const std::string text = field_->text().trimmed().toStdString();
  error_ = customCidrError(text);
  errorLabel_->setVisible(error_.has_value());
  if (error_) return;
  accepted_ = text;
  accept();
}

Pending<std::optional<std::string>> CustomCidrDialog::Ask(QWidget* parent, const l10n::AppLocalizations& texts) {
  auto* dialog = new CustomCidrDialog(parent, texts);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  util::Completer<std::optional<std::string>> complete;
  connect(dialog, &QDialog::finished, dialog, [dialog, complete](int) { complete(dialog->accepted_); });
  dialog->open();
  return complete.pending();
}

// Shared networks.

ShareLocalNetworkRoutes::ShareLocalNetworkRoutes(FeatureDeps deps, QWidget* parent)
    : QWidget(parent), d_(std::move(deps)), holder_(new ContentHolder) {
  setObjectName("shareLocalNetworkRoutes");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(holder_);
  connectionListener_ = d_.connection.AddListener([this] { Render(); });
  prefsListener_ = d_.prefs.AddListener([this] { Render(); });
  Render();
  // A pending or failed detection offers the built-in suggestions alone.
  d_.detectSubnets().Then(this, [this](const Result<std::vector<util::LocalSubnet>>& found) {
    if (!found.ok()) return;
    for (const util::LocalSubnet& s : *found) detected_.push_back(s.cidr);
    Render();
  });
}

ShareLocalNetworkRoutes::~ShareLocalNetworkRoutes() {
  d_.connection.RemoveListener(connectionListener_);
  d_.prefs.RemoveListener(prefsListener_);
}

std::vector<std::string> ShareLocalNetworkRoutes::current() const {
  return TunnelRunning(d_.connection) ? d_.connection.status().advertiseRoutes : d_.prefs.shareLocalNetworkRoutes();
}

void ShareLocalNetworkRoutes::Render() {
  const l10n::AppLocalizations& t = d_.texts;
  const kit::TextTheme text = kit::AppTextTheme();
  auto* w = new QWidget;
  auto* column = new QVBoxLayout(w);
  column->setContentsMargins(12, 10, 12, 10);
  column->setSpacing(6);
  QLabel* title = kit::NewTextLabel(t.sectionShareLocalNetwork(), *text.bodyLarge, kit::kOnSurface);
  QLabel* subtitle = kit::NewTextLabel(t.sectionShareLocalNetworkSubtitle(), *text.bodySmall, kit::kOnSurfaceVariant);
  subtitle->setWordWrap(true);
  column->addWidget(title);
  column->addWidget(subtitle);
  const std::vector<std::string> routes = current();
  if (routes.empty()) {
    QFont italic = *text.bodySmall;
    italic.setItalic(true);
    QLabel* none = kit::NewTextLabel(t.shareLocalNetworkCurrentlyEmpty(), italic, kit::kOnSurfaceVariant);
    none->setObjectName("routes.empty");
    column->addWidget(none);
  } else {
    auto* chips = new QWidget;
    auto* flow = new ChipFlow(chips, 8, 6);
    for (const std::string& cidr : routes) {
      QPushButton* chip = NewChip(Q(cidr), Q("routes.shared." + cidr), !busy_, kit::Icon::kClose, true);
      chip->setToolTip(t.shareLocalNetworkRemoveTooltip());
      connect(chip, &QPushButton::clicked, this, [this, cidr] { remove(cidr); });
      flow->addWidget(chip);
    }
    column->addWidget(chips);
  }
  auto* suggestions = new QWidget;
  auto* flow = new ChipFlow(suggestions, 8, 6);
  for (const std::string& cidr : suggestedRoutes(detected_, routes, chipCap(window()->width()))) {
    QPushButton* chip = NewChip("+ " + Q(cidr), Q("routes.suggest." + cidr), !busy_, std::nullopt, false);
    connect(chip, &QPushButton::clicked, this, [this, cidr] { add(cidr); });
    flow->addWidget(chip);
  }
  QPushButton* custom = NewChip(t.shareLocalNetworkCustom(), "routes.custom", !busy_, glyph::kEdit, false);
  custom->setFont(*text.labelLarge);
  connect(custom, &QPushButton::clicked, this, [this] { addCustom(); });
  flow->addWidget(custom);
  column->addWidget(suggestions);
  holder_->Replace(w);
}

Pending<Unit> ShareLocalNetworkRoutes::add(const std::string& cidr) {
  std::vector<std::string> routes = current();
  if (std::find(routes.begin(), routes.end(), cidr) != routes.end()) return Pending<Unit>::Ready(Unit());
  routes.push_back(cidr);
  return Push(std::move(routes));
}

Pending<Unit> ShareLocalNetworkRoutes::remove(const std::string& cidr) {
  std::vector<std::string> routes = current();
  if (std::find(routes.begin(), routes.end(), cidr) == routes.end()) return Pending<Unit>::Ready(Unit());
  routes.erase(std::remove(routes.begin(), routes.end(), cidr), routes.end());
  return Push(std::move(routes));
}

Pending<Unit> ShareLocalNetworkRoutes::addCustom() {
  return CustomCidrDialog::Ask(this, d_.texts).Then(this, [this](const Result<std::optional<std::string>>& r) {
    if (!r.ok() || !*r) return Pending<Unit>::Ready(Unit());
    return add(**r);
  });
}

Pending<Unit> ShareLocalNetworkRoutes::Push(std::vector<std::string> routes) {
  busy_ = true;
  Render();
  return d_.prefs.setShareLocalNetworkRoutes(routes)
      .Then(this,
            [this, routes](const Result<Unit>& stored) -> Pending<Unit> {
              if (!stored.ok()) return Pending<Unit>::Ready(stored);
              if (!TunnelRunning(d_.connection)) return Pending<Unit>::Ready(Unit());
              return Pending<bridge::MaybeText>::Of(this,
                                                    [this, routes](QObject* ctx, auto done) {
                                                      d_.halvern.setAdvertiseRoutes(joinRoutes(routes), ctx, done);
                                                    })
                  .Then(this, [this](const Result<bridge::MaybeText>& r) {
                    const std::string error = r.ok() ? r->value_or("") : r.error().Message();
                    if (!error.empty()) kit::showErrorSnackBar(this, d_.texts.shareLocalNetworkUpdateFailed(Q(error)));
                  });
            })
      .Then(this, [this](const Result<Unit>& r) -> Result<Unit> {
        busy_ = false;
        Render();
        return r;
      });
}

// The card.

NetworkAccessCard::NetworkAccessCard(FeatureDeps deps, QWidget* parent)
    : QWidget(parent), d_(std::move(deps)), routes_(new ShareLocalNetworkRoutes(d_)), switches_(new ContentHolder) {
  setObjectName("networkAccessCard");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(new kit::CardSection(
      {d_.texts.sectionNetworkAccess(), std::nullopt, nullptr, NewRowColumn({routes_, switches_}), QMargins(0, 4, 0, 4)}));
  // The engine's new value comes with a status after the switch's call has
  // returned, without the tunnel's state changing.
  connectionListener_ = d_.connection.AddListener([this] { Render(); });
  Render();
}

NetworkAccessCard::~NetworkAccessCard() { d_.connection.RemoveListener(connectionListener_); }

void NetworkAccessCard::Render() {
  const l10n::AppLocalizations& t = d_.texts;
  const bool running = TunnelRunning(d_.connection);
  const bridge::TunnelStatus& s = d_.connection.status();
  const bool exit = running && !exitBusy_ ? s.advertiseExit : d_.prefs.exitNodeEnabled();
  const bool accept = running && !acceptBusy_ ? s.acceptRoutes : d_.prefs.acceptRoutesEnabled();
  switches_->Replace(NewRowColumn(
      {NewSwitchRow({glyph::kPublic, MutedColor(), t.exitNodeTitle(), t.exitNodeSubtitleDesktop(), exit, !exitBusy_,
                     "network.exitNode", [this](bool on) { toggleExit(on); }}),
       NewSwitchRow({glyph::kRoute, MutedColor(), t.acceptRoutesTitle(), t.acceptRoutesSubtitle(), accept,
                     !acceptBusy_, "network.acceptRoutes", [this](bool on) { toggleAccept(on); }})}));
}

Pending<Unit> NetworkAccessCard::toggleAccept(bool on) {
  return d_.prefs.setAcceptRoutesEnabled(on).Then(this, [this, on](const Result<Unit>&) -> Pending<Unit> {
    if (!TunnelRunning(d_.connection)) {
      Render();
      return Pending<Unit>::Ready(Unit());
    }
    acceptBusy_ = true;
    Render();
    return Pending<bridge::MaybeText>::Of(
               this, [this, on](QObject* ctx, auto done) { d_.halvern.setAcceptRoutes(on, ctx, done); })
        .Then(this, [this](const Result<bridge::MaybeText>& r) {
          acceptBusy_ = false;
          Render();
          const std::string error = r.ok() ? r->value_or("") : r.error().Message();
          if (!error.empty()) kit::showInfoSnackBar(this, Q(error));
        });
  });
}

Pending<Unit> NetworkAccessCard::toggleExit(bool on) {
  using Refusal = std::optional<bridge::BridgeError>;
  return d_.prefs.setExitNodeEnabled(on).Then(this, [this, on](const Result<Unit>&) -> Pending<Unit> {
    if (!TunnelRunning(d_.connection)) {
      Render();
      return Pending<Unit>::Ready(Unit());
    }
    exitBusy_ = true;
    Render();
    return Pending<Refusal>::Of(this,
                                [this, on](QObject* ctx, auto done) { d_.halvern.setAdvertiseExitNode(on, ctx, done); })
        .Then(this, [this, on](const Result<Refusal>& r) -> Pending<Unit> {
          Refusal refusal = r.ok() ? *r : Refusal(bridge::BridgeError{"", r.error().Message()});
          Pending<std::optional<std::string>> approval =
              !refusal && on ? d_.connection.approveOwnExitRoutes()
                             : Pending<std::optional<std::string>>::Ready(std::nullopt);
          return approval.Then(this, [this, refusal](const Result<std::optional<std::string>>& approved) {
            exitBusy_ = false;
            Render();
            const l10n::AppLocalizations& t = d_.texts;
            if (refusal && refusal->errorCode == kAdvertiseConflict) {
              const std::optional<std::string> name = d_.connection.exitNodeName();
              kit::showInfoSnackBar(this, name ? t.exitNodeAdvertiseConflictsUse(Q(*name))
                                               : t.exitNodeUseConflictsAdvertiseUnknown());
            } else if (refusal) {
              kit::showInfoSnackBar(this, Q(refusal->error));
            } else if (approved.ok() && *approved) {
              kit::showInfoSnackBar(this, Q(**approved));
            }
          });
        });
  });
}

}  // namespace velmora::settings
