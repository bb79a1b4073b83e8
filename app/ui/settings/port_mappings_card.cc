#include "app/ui/settings/port_mappings_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/l10n/toolkit_labels.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/card_section.h"
#include "app/ui/kit/confirm_dialog.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/text_theme.h"
#include "app/ui/settings/subtle_buttons.h"

namespace velmora::settings {
namespace {

using halvern::Result;
using util::Pending;
using util::Unit;

constexpr auto kTag = static_cast<kit::Icon>(0xe892);
constexpr auto kNumbers = glyph::kNumbers;
constexpr auto kInput = static_cast<kit::Icon>(0xe890);

std::optional<int> PortIn(const QString& text) {
  bool ok = false;
  const int v = text.trimmed().toInt(&ok, 10);
  if (!ok || v < 1 || v > 65535) return std::nullopt;
  return v;
}

QColor ToneColor(StatusTone tone) {
  QColor muted = MutedColor();
  switch (tone) {
    case StatusTone::active:
      return QColor::fromRgba(kGreen);
    case StatusTone::failed:
      return QColor::fromRgba(kAmber);
    case StatusTone::offline:
      muted.setAlphaF(0.5);
      return muted;
    case StatusTone::disabled:
      muted.setAlphaF(0.35);
      return muted;
  }
  return muted;
}

QString StatusText(const l10n::AppLocalizations& t, ForwardStatus s) {
  switch (s) {
    case ForwardStatus::gaveUp:
      return t.portMappingStatusGaveUp();
    case ForwardStatus::notConnected:
      return t.portMappingStatusInactive();
    case ForwardStatus::active:
      return t.portMappingStatusActive();
    case ForwardStatus::failed:
      return t.portMappingStatusFailed();
  }
  return {};
}

SubtleIconButton* SubtleButton(SubtleKind kind, const QString& tooltip, const QString& name) {
  auto* b = new SubtleIconButton(kind, tooltip);
  b->setObjectName(name);
  return b;
}

}  // namespace

// The add dialog.

PortMappingDialog::PortMappingDialog(QWidget* parent, const l10n::AppLocalizations& t) : QDialog(parent), t_(t) {
  setObjectName("portMappingDialog");
  setWindowTitle(t.portMappingAddTitle());
  setModal(true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 20, 24, 16);
  column->setSpacing(12);
  column->addWidget(kit::NewTextLabel(t.portMappingAddTitle(), *kit::AppTextTheme().titleLarge, kit::kOnSurface));
  struct Field {
    kit::Icon icon;
    QString label, hint, helper;
  };
  const Field specs[4] = {{kTag, t.portMappingLabelHint(), QString(), QString()},
                          {kit::Icon::kDns, t.portMappingHostHint(), "100.64.0.5", QString()},
                          {kNumbers, t.portMappingPortHint(), "3000", QString()},
                          {kInput, t.portMappingLocalPortHint(), QString(), t.portMappingLocalPortHelper()}};
  for (int i = 0; i < 4; ++i) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(kit::NewIconLabel(specs[i].icon, 20, kit::kOnSurfaceVariant), 0, Qt::AlignTop);
    auto* fieldColumn = new QVBoxLayout;
    fieldColumn->setSpacing(2);
    fieldColumn->addWidget(kit::NewTextLabel(specs[i].label, *kit::AppTextTheme().labelMedium, kit::kOnSurfaceVariant));
    fields_[i] = new QLineEdit;
    fields_[i]->setObjectName(QString("portMapping.field%1").arg(i));
    fields_[i]->setPlaceholderText(specs[i].hint);
    fields_[i]->setMinimumWidth(260);
    if (i >= 2) fields_[i]->setInputMethodHints(Qt::ImhDigitsOnly);
    fieldColumn->addWidget(fields_[i]);
    errors_[i] = kit::NewTextLabel(specs[i].helper, *kit::AppTextTheme().bodySmall, kit::kOnSurfaceVariant);
    errors_[i]->setProperty("helper", specs[i].helper);
    errors_[i]->setVisible(!specs[i].helper.isEmpty());
    fieldColumn->addWidget(errors_[i]);
    row->addLayout(fieldColumn, 1);
    column->addLayout(row);
  }
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new QPushButton(l10n::ToolkitLabelText(t.localeName(), l10n::ToolkitLabel::kCancel, t.actionCancel()));
  cancel->setObjectName("portMapping.cancel");
  cancel->setProperty(kit::kKindProperty, "text");
  auto* ok = new QPushButton(l10n::ToolkitLabelText(t.localeName(), l10n::ToolkitLabel::kOK, t.actionOk()));
  ok->setObjectName("portMapping.ok");
  ok->setProperty(kit::kKindProperty, "text");
  cancel->setAutoDefault(false);
  ok->setAutoDefault(false);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(ok, &QPushButton::clicked, this, [this] { submit(); });
  buttons->addWidget(cancel);
  buttons->addWidget(ok);
  column->addLayout(buttons);
}

QString PortMappingDialog::errorOf(int index) const {
  return errors_[index]->property(kit::kColorProperty).toString() == kit::kErrorColor ? errors_[index]->text()
                                                                                      : QString();
}

void PortMappingDialog::submit() {
  const QString host = fields_[1]->text().trimmed();
  const QString peer = fields_[2]->text().trimmed();
  const QString local = fields_[3]->text().trimmed();
  std::optional<QString> errors[4];
  if (host.isEmpty()) errors[1] = t_.portMappingHostRequired();
  if (peer.isEmpty()) {
    errors[2] = t_.portMappingPeerPortRequired();
  } else if (!PortIn(peer)) {
    errors[2] = t_.portMappingPeerPortRange();
  }
  if (!local.isEmpty() && !PortIn(local)) errors[3] = t_.portMappingPeerPortRange();
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    const QString helper = errors_[i]->property("helper").toString();
    errors_[i]->setText(errors[i].value_or(helper));
    errors_[i]->setProperty(kit::kColorProperty, errors[i] ? kit::kErrorColor : kit::kOnSurfaceVariant);
    errors_[i]->style()->unpolish(errors_[i]);
    errors_[i]->style()->polish(errors_[i]);
    errors_[i]->setVisible(errors[i] || !helper.isEmpty());
    if (errors[i]) valid = false;
  }
  if (!valid) return;
  state::PortMapping m;
  m.label = fields_[0]->text().trimmed().toStdString();
  m.host = host.toStdString();
  m.peerPort = *PortIn(peer);
  if (!local.isEmpty()) m.localPort = PortIn(local);
  accepted_ = m;
  accept();
}

Pending<std::optional<state::PortMapping>> PortMappingDialog::Ask(QWidget* parent,
                                                                 const l10n::AppLocalizations& texts) {
  auto* dialog = new PortMappingDialog(parent, texts);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  util::Completer<std::optional<state::PortMapping>> complete;
  connect(dialog, &QDialog::finished, dialog, [dialog, complete](int) { complete(dialog->accepted_); });
  dialog->open();
  return complete.pending();
}

// The card.

PortMappingsCard::PortMappingsCard(FeatureDeps deps, QWidget* parent)
    : QWidget(parent), d_(std::move(deps)), holder_(new ContentHolder) {
  setObjectName("portMappingsCard");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(holder_);
  prefsListener_ = d_.prefs.AddListener([this] { Render(); });
  connectionListener_ = d_.connection.AddListener([this] { Render(); });
  forwardsListener_ = d_.forwards.AddListener([this] { Render(); });
  Render();
}

PortMappingsCard::~PortMappingsCard() {
  d_.prefs.RemoveListener(prefsListener_);
  d_.connection.RemoveListener(connectionListener_);
  d_.forwards.RemoveListener(forwardsListener_);
}

std::vector<ForwardEntry> PortMappingsCard::entries() const {
  return mergedEntries(d_.prefs.rdpForwards(), d_.prefs.portMappings());
}

std::optional<state::ForwardMeta> PortMappingsCard::MetaOf(const ForwardEntry& e) const {
  return e.kind == ForwardKind::rdp ? d_.prefs.getRdpForwardMeta(e.key()) : d_.prefs.getPortMappingMeta(e.key());
}

void PortMappingsCard::Render() {
  const l10n::AppLocalizations& t = d_.texts;
  const kit::TextTheme text = kit::AppTextTheme();
  const std::vector<ForwardEntry> all = entries();
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(8, 8, 8, 8);
  column->setSpacing(4);
  if (all.empty()) {
    QLabel* empty = kit::NewTextLabel(t.portMappingEmpty(), *text.bodySmall, kit::kOnSurfaceVariant);
    empty->setObjectName("portMappings.empty");
    empty->setAlignment(Qt::AlignCenter);
    empty->setWordWrap(true);
    column->addWidget(empty);
  } else {
    const auto stale =
        std::count_if(all.begin(), all.end(), [this](const ForwardEntry& e) { return MetaOf(e) && MetaOf(e)->gaveUp; });
    if (stale > 0) {
      auto* bar = new QFrame;
      bar->setObjectName("portMappings.stale");
      bar->setStyleSheet(QString("#portMappings\\.stale { background: %1; border-radius: 8px; }")
                             .arg(QColor::fromRgba(kit::CurrentRoles().surfaceContainerHigh).name()));
      auto* line = new QHBoxLayout(bar);
      line->setContentsMargins(10, 4, 4, 4);
      line->addWidget(kit::NewIconLabel(kit::Icon::kCleaningServices, 18, kit::kOnSurfaceVariant));
      const QString says = t.portMappingCleanUpStale(static_cast<int>(stale));
      line->addWidget(kit::NewTextLabel(says, *text.bodySmall, kit::kOnSurfaceVariant), 1);
      auto* clean = new QPushButton(says);
      clean->setObjectName("portMappings.cleanUp");
      clean->setProperty(kit::kKindProperty, "text");
      connect(clean, &QPushButton::clicked, this, [this] { cleanUpStale(); });
      line->addWidget(clean);
      column->addWidget(bar);
    }
    for (const ForwardEntry& e : all) column->addWidget(Row(e));
  }
  QPushButton* add = kit::NewIconButton(glyph::kAddCircle, 22, kit::kPrimaryColor);
  add->setObjectName("portMappings.add");
  add->setToolTip(t.portMappingAddTitle());
  connect(add, &QPushButton::clicked, this, [this] { showAddDialog(); });
  holder_->Replace(new kit::CardSection({t.sectionPortMapping(), t.portMappingSubtitle(), add, body, QMargins()}));
}

QWidget* PortMappingsCard::Row(const ForwardEntry& e) {
  const l10n::AppLocalizations& t = d_.texts;
  const kit::TextTheme text = kit::AppTextTheme();
  const std::string key = e.key();
  const std::optional<state::ForwardMeta> meta = MetaOf(e);
  const bool running = TunnelRunning(d_.connection);
  const auto& open = d_.forwards.activeForwardPorts();
  const auto openPort = open.find(key);
  const bool isOpen = openPort != open.end();
  const ForwardStatus status = forwardStatus(meta, running, isOpen);

  auto* row = new QWidget;
  row->setObjectName(Q("portMappings.row." + key));
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(8, 4, 4, 4);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  auto* first = new QHBoxLayout;
  first->setSpacing(8);
  std::optional<int64_t> port;
  if (isOpen) {
    port = openPort->second;
  } else if (e.localPort) {
    port = *e.localPort;
  }
  QFont mono = kit::Monospaced(*text.bodyMedium);
  mono.setWeight(QFont::DemiBold);
  QLabel* address = kit::NewTextLabel("127.0.0.1:" + (port ? QString::number(*port) : QString(QChar(0x2014))), mono,
                                      port ? kit::kOnSurface : kit::kOnSurfaceVariant);
  address->setObjectName("portMappings.address");
  first->addWidget(address);
  auto* dot = new QLabel;
  dot->setObjectName("portMappings.dot");
  dot->setFixedSize(6, 6);
  dot->setStyleSheet(QString("background: %1; border-radius: 3px;").arg(ToneColor(toneOf(status)).name(QColor::HexArgb)));
  first->addWidget(dot, 0, Qt::AlignVCenter);
  QLabel* state = kit::NewTextLabel(StatusText(t, status), *text.bodySmall, kit::kOnSurfaceVariant);
  state->setObjectName("portMappings.status");
  first->addWidget(state);
  first->addStretch(1);
  column->addLayout(first);
  auto* second = new QHBoxLayout;
  second->setSpacing(6);
  QLabel* target = kit::NewElidedLabel(Q(key), kit::Monospaced(*text.bodySmall), kit::kOnSurfaceVariant);
  // The target gives way only after the label, and shows whole when there is room.
  target->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  second->addWidget(target);
  if (e.kind == ForwardKind::rdp) {
    QLabel* badge = kit::NewTextLabel("RDP", *text.labelSmall, kit::kOnSurfaceVariant);
    badge->setObjectName("portMappings.rdp");
    second->addWidget(badge);
  }
  if (!e.label.empty()) {
    second->addWidget(kit::NewElidedLabel(QString::fromUtf8("· ") + Q(e.label), *text.bodySmall, kit::kOnSurfaceVariant), 1);
  }
  second->addStretch(1);
  column->addLayout(second);
  line->addLayout(column, 1);
  if (running && !(meta && meta->gaveUp) && !isOpen && e.localPort) {
    const bool busy = std::find(reactivating_.begin(), reactivating_.end(), key) != reactivating_.end();
    SubtleIconButton* again =
        SubtleButton(SubtleKind::kReactivate, t.portMappingReactivateTooltip(), "portMappings.reactivate");
    again->setRunning(busy);
    connect(again, &QAbstractButton::clicked, this, [this, e] { reactivate(e); });
    line->addWidget(again);
  }
  SubtleIconButton* remove = SubtleButton(SubtleKind::kDelete, t.actionRemove(), "portMappings.remove");
  connect(remove, &QAbstractButton::clicked, this, [this, e] { confirmRemove(e); });
  line->addWidget(remove);
  return row;
}

Pending<std::optional<std::string>> PortMappingsCard::reactivate(const ForwardEntry& e) {
  const std::string key = e.key();
  if (std::find(reactivating_.begin(), reactivating_.end(), key) != reactivating_.end()) {
    return Pending<std::optional<std::string>>::Ready(std::nullopt);
  }
  reactivating_.push_back(key);
  Render();
  return d_.forwards.reactivateForward(e.host, e.kind == ForwardKind::rdp, e.localPort, e.peerPort)
      .Then(this, [this, key](const Result<std::optional<std::string>>& r) -> std::optional<std::string> {
        reactivating_.erase(std::remove(reactivating_.begin(), reactivating_.end(), key), reactivating_.end());
        Render();
        const std::optional<std::string> error = r.ok() ? *r : std::optional<std::string>(r.error().Message());
        if (error) kit::showInfoSnackBar(this, d_.texts.portMappingReactivateFailed(Q(*error)));
        return error;
      });
}

Pending<Unit> PortMappingsCard::Remove(const ForwardEntry& e) {
  const std::string key = e.key();
  const bool rdp = e.kind == ForwardKind::rdp;
  return d_.forwards.closeForward(key).Then(this, [this, key, rdp](const Result<Unit>&) {
    return rdp ? d_.prefs.removeRdpForward(key) : d_.prefs.removePortMapping(key);
  });
}

Pending<Unit> PortMappingsCard::confirmRemove(const ForwardEntry& e) {
  const l10n::AppLocalizations& t = d_.texts;
  const QString name = e.label.empty() ? Q(e.key()) : Q(e.label);
  return kit::ConfirmDialog::Ask(this, {t.portMappingDeleteConfirm(name), QString(), "Remove", true})
      .Then(this, [this, e](const Result<bool>& yes) -> Pending<Unit> {
        if (!yes.value_or(false)) return Pending<Unit>::Ready(Unit());
        const bool rdp = e.kind == ForwardKind::rdp;
        return Remove(e)
            .Then(this,
                  [this, rdp](const Result<Unit>&) {
                    return rdp ? d_.forwards.pruneOrphanRdpFiles() : Pending<Unit>::Ready(Unit());
                  })
            .Then(this, [this](const Result<Unit>&) { kit::showInfoSnackBar(this, d_.texts.portMappingRemoved()); });
      });
}

Pending<Unit> PortMappingsCard::cleanUpStale() {
  std::vector<ForwardEntry> stale;
  for (const ForwardEntry& e : entries()) {
    if (MetaOf(e) && MetaOf(e)->gaveUp) stale.push_back(e);
  }
  if (stale.empty()) return Pending<Unit>::Ready(Unit());
  const bool anyRdp =
      std::any_of(stale.begin(), stale.end(), [](const ForwardEntry& e) { return e.kind == ForwardKind::rdp; });
  const int count = static_cast<int>(stale.size());
  // One after the other, in entry order.
  Pending<Unit> chain = Pending<Unit>::Ready(Unit());
  for (const ForwardEntry& e : stale) {
    chain = chain.Then(this, [this, e](const Result<Unit>&) { return Remove(e); });
  }
  return chain
      .Then(this,
            [this, anyRdp](const Result<Unit>&) {
              return anyRdp ? d_.forwards.pruneOrphanRdpFiles() : Pending<Unit>::Ready(Unit());
            })
      .Then(this, [this, count](const Result<Unit>&) {
        kit::showInfoSnackBar(this, d_.texts.portMappingStalePruned(count));
      });
}

Pending<Unit> PortMappingsCard::showAddDialog() {
  return PortMappingDialog::Ask(this, d_.texts).Then(this, [this](const Result<std::optional<state::PortMapping>>& r) {
    if (!r.ok() || !*r) return Pending<Unit>::Ready(Unit());
    const state::PortMapping m = **r;
    return d_.prefs.addPortMapping(m).Then(this, [this, m](const Result<Unit>&) {
      kit::showInfoSnackBar(this, d_.texts.portMappingAdded());
      return d_.forwards.tryOpenMapping(m);
    });
  });
}

}  // namespace velmora::settings
