#include "app/ui/shell/placeholder_pages.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <set>
#include <utility>

#include "app/l10n/app_localizations.h"
#include "app/ui/shell/shell_texts.h"
#include "app/ui/kit/info_placeholder.h"
#include "app/ui/kit/page_header.h"
#include "app/ui/kit/page_stack.h"
#include "app/ui/kit/find_scope.h"

namespace velmora::shell {
namespace {

using bridge::TunnelState;

// The sides stay at 0, so a page that wants insets adds them in an inner layout, as PeersPage does
// with 16.
QVBoxLayout* PageColumn(QWidget* page) {
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 16);
  column->setSpacing(12);
  return column;
}

}  // namespace

QColor StateColor(TunnelState state) {
  // There is no default label, so a compiler can warn when a new state has no colour here. The
  // unknown state and values outside the enum end at the grey below.
  switch (state) {
    case TunnelState::stopped: return QColor::fromRgba(0xFF9CA3AF);
    case TunnelState::starting: return QColor::fromRgba(0xFFD97706);
    case TunnelState::running: return QColor::fromRgba(0xFF16A34A);
    case TunnelState::needsLogin: return QColor::fromRgba(0xFF2563EB);
    case TunnelState::error: return QColor::fromRgba(0xFFDC2626);
    case TunnelState::unknown: break;
  }
  return QColor::fromRgba(0xFFB8BEC7);
}

PeersPage::PeersPage(state::TunnelControl& controller, services::ApiClient* api, SearchFocusSignal& search,
                     QWidget* parent)
    : QWidget(parent), controller_(controller), api_(api), signal_(search) {
  // Asks the parent for the texts; without one the header and the hint are in English. Refill()
  // reads the texts again for the rows but leaves these two as they are.
  const l10n::AppLocalizations& t = TextsOf(parent);
  QVBoxLayout* column = PageColumn(this);
  column->addWidget(new kit::PageHeader({t.navDevices(), std::nullopt, {}, nullptr, std::nullopt}));
  search_ = new QLineEdit;
  search_->setObjectName(QStringLiteral("peerSearch"));
  search_->setPlaceholderText(t.peersSearchHint());
  list_ = new QListWidget;
  list_->setObjectName(QStringLiteral("peerList"));
  list_->setFrameShape(QFrame::NoFrame);
  auto* body = new QVBoxLayout;
  body->setContentsMargins(16, 0, 16, 0);
  body->addWidget(search_);
  body->addWidget(list_, 1);
  column->addLayout(body, 1);
  connect(search_, &QLineEdit::textChanged, this, [this] { Refill(); });
  controller_listener_ = controller_.AddListener([this] { Refill(); });
  signal_listener_ = signal_.AddListener([this] { search_->setFocus(Qt::ShortcutFocusReason); });
  // The listeners report later changes only, so the first fill is made here, once search_ and
  // list_ exist.
  Refill();
}

PeersPage::~PeersPage() {
  // Both listeners capture this, and a notification after the page is gone would call into freed
  // memory.
  controller_.RemoveListener(controller_listener_);
  signal_.RemoveListener(signal_listener_);
}

void PeersPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  FetchNodes();
}

void PeersPage::FetchNodes() {
  if (api_ == nullptr || !api_->token()) return;
  api_->getMyNodes().Then(this, [this](halvern::Result<std::vector<bridge::PeerInfo>> nodes) {
    // A failed fetch leaves the nodes of the last good one in the list.
    if (!nodes.ok()) return;
    nodes_ = *std::move(nodes);
    Refill();
  });
}

void PeersPage::Refill() {
  const l10n::AppLocalizations& t = TextsOf(this);
  const QString filter = search_->text().trimmed();
  list_->clear();
  std::set<std::string> listed;
  const auto add = [&](const bridge::PeerInfo& p) {
    const QString name = QString::fromStdString(p.displayName());
    const QString address = QString::fromStdString(p.primaryAddress());
    // An empty filter lets all through. The name matches in either case, the address exactly as
    // typed.
    if (!filter.isEmpty() && !name.contains(filter, Qt::CaseInsensitive) && !address.contains(filter)) return;
    QString line = name + QStringLiteral("  ·  ") + address;
    if (p.online) line += QStringLiteral("  ·  ") + t.peersOnline();
    if (p.isShared) line += QStringLiteral("  ·  ") + t.deviceSharedBadge();
    auto* item = new QListWidgetItem(kit::MakeIcon(p.online ? kit::Icon::kCircle : kit::Icon::kCloudOff,
                                                   p.online ? StateColor(TunnelState::running) : QColor(0x9CA3AF), 14),
                                     line);
    item->setData(Qt::UserRole, QString::fromStdString(p.id));
    list_->addItem(item);
  };
  for (const bridge::PeerInfo& p : controller_.peers()) {
    // Marked before the filter runs, so a peer that the search hides is not brought back by the
    // account's record of the same device.
    listed.insert(p.id);
    add(p);
  }
  for (const bridge::PeerInfo& p : nodes_) {
    // insert() reports false for an id seen before. A device in both lists thus shows once, with
    // the controller's data.
    if (listed.insert(p.id).second) add(p);
  }
}

QWidget* NewTitledPlaceholder(kit::Icon icon, const QString& title, QWidget* parent) {
  auto* page = new QWidget(parent);
  QVBoxLayout* column = PageColumn(page);
  column->addWidget(new kit::PageHeader({title, std::nullopt, {}, nullptr, std::nullopt}));
  column->addWidget(new kit::InfoPlaceholder(icon, title), 1);
  return page;
}

}  // namespace velmora::shell
