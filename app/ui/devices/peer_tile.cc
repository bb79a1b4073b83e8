/*
 * Shows one device as a list row and turns clicks into PeerAction callbacks. Set stores a new
 * TileState and calls Rebuild, which refills the middle column and ends in BuildTrailing for the
 * buttons on the right; a resize across the compact limit runs BuildTrailing alone. menuEntries
 * decides which actions the menu offers, and OpenMenu gives them icons and labels. Actions leave
 * through run_ and a click on the row through tap_, both with the device record. A tile starts
 * without a record, so Set has to come before menu() or tappable(), which dereference it.
 */
#include "app/ui/devices/peer_tile.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

#include "app/ui/devices/device_parts.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/badges.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/relative_time.h"
#include "app/ui/kit/text_theme.h"
#include "app/ui/remote_desktop/remote_desktop_kind.h"

namespace velmora::devices {
namespace {

constexpr int kRadius = 14;
// An upper limit for the rate label, not a fixed width: a short rate takes only the room it needs.
constexpr int kRateBoxWidth = 175;

// Works on a copy, so the theme's colour keeps its own alpha; a runs from 0 to 1.
QColor Alpha(QColor c, double a) {
  c.setAlphaF(a);
  return c;
}

// The layout is always a QHBoxLayout, which is what makes the callers' casts before addStretch
// valid. A row made without a parent gets one when it is added to the tile's layout.
QWidget* NewRow(QWidget* parent, int spacing) {
  auto* w = new QWidget(parent);
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(spacing);
  return w;
}

}  // namespace

// The order of the push_back calls is the order on screen. Ping is the one entry added without a
// condition, so the menu is never empty.
std::vector<PeerAction> menuEntries(const PeerInfo& p, bool compact, bool isExitNode) {
  std::vector<PeerAction> out;
  const bool canReach = reachable(p);
  // A wide tile has these two as buttons, built in BuildTrailing under the opposite test of
  // compact_; changing one side alone would show them twice or not at all.
  if (compact && canReach) {
    out.push_back(PeerAction::browseFiles);
    out.push_back(PeerAction::ssh);
  }
  // Waking needs a hardware address to send to, and is offered only for an own device that is
  // offline.
  if (!p.isShared && !p.online && !p.macs.empty()) out.push_back(PeerAction::wake);
  out.push_back(PeerAction::ping);
  if (canReach) {
    const std::optional<remote_desktop::RemoteDesktopKind> kind = remote_desktop::remoteDesktopFor(p);
    if (kind) out.push_back(PeerAction::remoteDesktop);
    const std::optional<remote_desktop::RemoteDesktopKind> system = remote_desktop::systemRemoteDesktopKindFor(p);
    // A second entry appears only if the first one is the built-in kind and the system itself
    // speaks RDP. When the first entry is not built in, a second would add no real choice.
    if (kind && kind->builtIn && system && system->protocol == "RDP") out.push_back(PeerAction::remoteDesktopRdp);
  }
  if (!p.primaryAddress().empty()) out.push_back(PeerAction::copyIP);
  if (!p.fqdn.empty()) out.push_back(PeerAction::copyDnsName);
  // isExitNode keeps the entry for a device that no longer offers itself but is still in use, so
  // that it can be switched off.
  if (!p.isShared && (p.exitNodeOption || isExitNode)) out.push_back(PeerAction::exitNode);
  if (!p.isShared && !p.online && hasNumericNodeId(p)) out.push_back(PeerAction::remove);
  return out;
}

// Builds only the frame: icon box, an empty middle column and an empty trailing row. The content
// comes with the first Set.
PeerTile::PeerTile(const l10n::AppLocalizations& texts, WallClock now, Run run, std::function<void(const Peer&)> tap,
                   QWidget* parent)
    : QFrame(parent), texts_(texts), now_(std::move(now)), run_(std::move(run)), tap_(std::move(tap)) {
  setObjectName("peerTile");
  row_ = new QHBoxLayout(this);
  row_->setContentsMargins(12, 10, 8, 10);
  row_->setSpacing(12);
  // The member is declared as a QWidget but is always this QLabel, so the casts here and in
  // Rebuild hold.
  iconBox_ = new QLabel;
  iconBox_->setObjectName("peerTile.icon");
  iconBox_->setFixedSize(40, 40);
  static_cast<QLabel*>(iconBox_)->setAlignment(Qt::AlignCenter);
  row_->addWidget(iconBox_, 0, Qt::AlignTop);
  middle_ = new QVBoxLayout;
  middle_->setSpacing(4);
  row_->addLayout(middle_, 1);
  trailing_ = new QHBoxLayout;
  trailing_->setSpacing(0);
  row_->addLayout(trailing_);
  // The widget takes ownership of the effect. It covers the children as well, so one opacity value
  // in Rebuild dims the whole tile.
  fade_ = new QGraphicsOpacityEffect(this);
  setGraphicsEffect(fade_);
}

void PeerTile::Set(TileState state) {
  // The first test lets the first state through, as a new tile has no record yet. Records are
  // compared by pointer, so a new object with equal content still rebuilds. The new state must
  // hold a record, because Rebuild dereferences it.
  if (state_.peer && state == state_) return;
  state_ = std::move(state);
  Rebuild();
  update();
}

std::vector<PeerAction> PeerTile::menu() const { return menuEntries(*state_.peer, compact_, state_.exitNode); }

void PeerTile::Rebuild() {
  const PeerInfo& p = *state_.peer;
  const kit::ThemeRoles& roles = kit::CurrentRoles();
  const kit::TextTheme text = kit::AppTextTheme();
  const QColor accent = p.online ? RoleColor(roles.primary) : RoleColor(kOfflineGrey);
  const QString name = p.displayName().empty() ? texts_.noHostname() : Q(p.displayName());

  fade_->setOpacity(p.online ? 1.0 : 0.55);
  setCursor(tappable() ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // Joins name, online state and address for screen readers; without an address its comma is
  // dropped too.
  setAccessibleName(name + ", " + (p.online ? texts_.peersOnline() : texts_.peersOffline()) +
                    (p.primaryAddress().empty() ? QString() : ", " + Q(p.primaryAddress())));

  auto* icon = static_cast<QLabel*>(iconBox_);
  // HexArgb writes the alpha into the colour string. The default format has only red, green and
  // blue, so the 12% tint would come out solid.
  icon->setStyleSheet(QString("background: %1; border-radius: 10px;").arg(Alpha(accent, 0.12).name(QColor::HexArgb)));
  icon->setPixmap(kit::IconPixmap(osIcon(p.os), accent, 20));

  // takeAt gives up the layout item but does not delete the widget in it, so both are deleted
  // here. Deleting a row removes its labels and pills, which are its children.
  while (QLayoutItem* item = middle_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  QWidget* first = NewRow(nullptr, 6);
  QFont nameFont = *text.titleSmall;
  nameFont.setWeight(QFont::DemiBold);
  QLabel* nameLabel = kit::NewTextLabel(name, nameFont, kit::kOnSurface);
  nameLabel->setObjectName("peerTile.name");
  first->layout()->addWidget(nameLabel);
  const auto pill = [first](QString label, QRgb color, kit::Icon icon) {
    first->layout()->addWidget(new kit::Pill({std::move(label), RoleColor(color), icon, std::nullopt}));
  };
  // A shared device gets this badge and no relay or direct pill.
  if (p.isShared) pill(texts_.deviceSharedBadge(), roles.primary, glyph::kShare);
  if (p.online) {
    if (!p.isShared) {
      // A relay name means the traffic goes through that relay; an empty one is shown as a direct
      // connection.
      if (!p.relay.empty()) {
        pill(texts_.pillRelay(), roles.onSurfaceVariant, glyph::kPublic);
      } else {
        pill(texts_.pillDirect(), kOnlineGreen, kit::Icon::kLink);
      }
    }
    if (state_.exitNode) pill(texts_.pillExit(), roles.primary, glyph::kPublic);
  } else if (p.lastSeen) {
    // The relative time is worked out once, from now_() at this moment, and the text stays as it
    // is until the next Rebuild.
    pill(texts_.peersLastSeenShort(kit::formatRelative(*p.lastSeen, texts_, now_())), roles.onSurfaceVariant,
         glyph::kHistory);
  }
  // The stretch takes the spare width, so the pills stay together at the left.
  static_cast<QHBoxLayout*>(first->layout())->addStretch(1);
  middle_->addWidget(first);

  QWidget* second = NewRow(nullptr, 6);
  const QFont mono = kit::Monospaced(*text.bodySmall);
  QLabel* address = kit::NewTextLabel(Q(p.primaryAddress()), mono, kit::kOnSurfaceVariant);
  address->setObjectName("peerTile.address");
  second->layout()->addWidget(address);
  if (state_.rate) {
    QLabel* rate = kit::NewTextLabel("· " + Q(*state_.rate), mono, kit::kOnSurfaceVariant);
    rate->setObjectName("peerTile.rate");
    rate->setMaximumWidth(kRateBoxWidth);
    second->layout()->addWidget(rate);
  }
  static_cast<QHBoxLayout*>(second->layout())->addStretch(1);
  middle_->addWidget(second);

  // Without tags no row is added, which avoids an empty row with its spacing.
  if (!p.forcedTags.empty()) {
    QWidget* tags = NewRow(nullptr, 6);
    for (const std::string& tag : p.forcedTags) {
      tags->layout()->addWidget(new kit::Pill({Q(tag), RoleColor(roles.primary), glyph::kLabel, std::nullopt}));
    }
    static_cast<QHBoxLayout*>(tags->layout())->addStretch(1);
    middle_->addWidget(tags);
  }
  if (state_.ping) {
    const state::PingResult& r = *state_.ping;
    // Starts from the failure text and replaces it only for a successful ping. A latency of 12.34
    // reads "12.3 ms", followed by the shortened endpoint if there is one.
    QString label = texts_.pillPingFailed();
    if (r.ok) {
      label = QString::number(r.latencyMs, 'f', 1) + " ms";
      const std::string via = shortenPingVia(r.via);
      if (!via.empty()) label += " · " + Q(via);
    }
    auto* ping = new kit::Pill({label, r.ok ? RoleColor(kOnlineGreen) : RoleColor(roles.error),
                                r.ok ? kit::Icon::kCheckCircle : kit::Icon::kError, width() > 0 ? std::optional<int>(width()) : std::nullopt});
    ping->setObjectName("peerTile.ping");
    // The tooltip carries the full label, for when the pill is too narrow to show it.
    ping->setToolTip(label);
    auto* pingRow = NewRow(nullptr, 0);
    pingRow->layout()->addWidget(ping);
    static_cast<QHBoxLayout*>(pingRow->layout())->addStretch(1);
    middle_->addWidget(pingRow);
  }
  BuildTrailing();
}

// Called by Rebuild and by resizeEvent, so it clears the row itself and relies only on state_ and
// compact_.
void PeerTile::BuildTrailing() {
  while (QLayoutItem* item = trailing_->takeAt(0)) {
    // The middle rows are deleted outright, but a button here may be the sender of the click being
    // handled: run_ can lead to a new Set and so back to this loop.
    Retire(item->widget());
    delete item;
  }
  // Reset before the early return below, so that no pointer to the old button remains while the
  // busy mark is shown.
  menuButton_ = nullptr;
  // The mark replaces the buttons and the menu, so no action can be started from them during a
  // ping.
  if (state_.pinging) {
    trailing_->addWidget(new BusyMark(18), 0, Qt::AlignVCenter);
    return;
  }
  // The click handlers keep their own copy of this pointer. The record stays alive with them, and
  // an action gets the device its button was built for.
  const Peer peer = state_.peer;
  if (!compact_) {
    const auto button = [this, &peer](kit::Icon icon, const QString& tip, PeerAction action, const char* name) {
      QPushButton* b = kit::NewIconButton(icon, 18);
      b->setObjectName(name);
      b->setToolTip(tip);
      b->setMinimumSize(34, 34);
      // An unreachable device keeps its buttons, greyed out, so the row holds its shape; the
      // compact menu drops the same entries.
      b->setEnabled(reachable(*peer));
      connect(b, &QPushButton::clicked, this, [this, action, peer] { run_(action, peer); });
      trailing_->addWidget(b, 0, Qt::AlignVCenter);
    };
    button(kit::Icon::kFolder, texts_.menuBrowseFiles(), PeerAction::browseFiles, "peerTile.files");
    button(kit::Icon::kTerminal, texts_.menuRunSsh(), PeerAction::ssh, "peerTile.terminal");
  }
  menuButton_ = new QToolButton;
  menuButton_->setObjectName("peerTile.more");
  menuButton_->setAutoRaise(true);
  menuButton_->setToolTip(texts_.actionMore());
  menuButton_->setIcon(kit::MakeIcon(kit::Icon::kMoreVert, RoleColor(kit::CurrentRoles().onSurfaceVariant), 18));
  menuButton_->setMinimumSize(34, 34);
  connect(menuButton_, &QToolButton::clicked, this, [this] { OpenMenu(); });
  trailing_->addWidget(menuButton_, 0, Qt::AlignVCenter);
}

void PeerTile::OpenMenu() {
  // Copied so that a Set while the menu is open cannot change which device the chosen action
  // applies to.
  const Peer peer = state_.peer;
  auto* menu = new QMenu(this);
  // popup() returns at once, so the menu has to outlive this method; it deletes itself when it
  // closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const QColor muted = RoleColor(kit::CurrentRoles().onSurfaceVariant);
  const QColor danger = RoleColor(kit::CurrentRoles().error);
  for (PeerAction a : menuEntries(*peer, compact_, state_.exitNode)) {
    kit::Icon icon = kit::Icon::kInfo;
    QString label;
    switch (a) {
      case PeerAction::browseFiles: icon = kit::Icon::kFolder, label = texts_.menuBrowseFiles(); break;
      case PeerAction::ssh: icon = kit::Icon::kTerminal, label = texts_.menuRunSsh(); break;
      case PeerAction::wake: icon = glyph::kPower, label = texts_.menuWakePeer(); break;
      case PeerAction::ping: icon = kit::Icon::kWifi, label = texts_.menuPing(); break;
      case PeerAction::remoteDesktop:
        // Dereferencing the optional is valid because menuEntries lists this action only if the
        // same call on the same record gave a kind. The RDP case below relies on the same rule.
        icon = remote_desktop::remoteDesktopFor(*peer)->icon;
        label = texts_.detailOpenRemoteDesktop(texts_.sectionRemoteControl());
        break;
      case PeerAction::remoteDesktopRdp:
        icon = remote_desktop::systemRemoteDesktopKindFor(*peer)->icon, label = texts_.remoteControlRdp();
        break;
      case PeerAction::copyIP: icon = kit::Icon::kContentCopy, label = texts_.menuCopyIp(); break;
      case PeerAction::copyDnsName: icon = kit::Icon::kDns, label = texts_.menuCopyFqdn(); break;
      case PeerAction::exitNode:
        icon = glyph::kPublic;
        // One action serves both directions and only the label differs, so run_ has to work out
        // for itself whether to set or clear the exit node.
        label = state_.exitNode ? texts_.menuUnsetExitNode() : texts_.menuUseAsExitNode();
        break;
      case PeerAction::remove: icon = kit::Icon::kDelete, label = texts_.menuRemovePeer(); break;
    }
    QAction* act = menu->addAction(kit::MakeIcon(icon, a == PeerAction::remove ? danger : muted, 18), label);
    connect(act, &QAction::triggered, this, [this, a, peer] { run_(a, peer); });
  }
  // Opens at the button's lower left corner. The button exists here, since its own click is the
  // only way in.
  menu->popup(menuButton_->mapToGlobal(QPoint(0, menuButton_->height())));
}

void PeerTile::paintEvent(QPaintEvent*) {
  paints_++;
  const kit::ThemeRoles& roles = kit::CurrentRoles();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool hi = state_.highlighted;
  const qreal w = hi ? 1.5 : 1.0;
  // A pen draws half its width on either side of the path. Insetting by w / 2 keeps the outline
  // inside the widget: at 1.5 px each edge moves in by 0.75, and without this the outer half would
  // be cut off.
  const QRectF r = QRectF(rect()).adjusted(w / 2, w / 2, -w / 2, -w / 2);
  QPainterPath path;
  path.addRoundedRect(r, kRadius, kRadius);
  p.fillPath(path, hi ? Alpha(RoleColor(roles.primary), 0.08) : RoleColor(roles.surface));
  p.setPen(QPen(hi ? RoleColor(roles.primary) : RoleColor(roles.outlineVariant), w));
  p.drawPath(path);
}

void PeerTile::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  const bool compact = width() < kCompactBelow;
  // Before the first Set there is no record to build buttons from, so only the flag is noted, and
  // the first Rebuild uses it. Later a rebuild is needed only when the limit is crossed: 380 px is
  // still wide, 379 is compact.
  if (compact == compact_ || !state_.peer) {
    compact_ = compact;
    return;
  }
  compact_ = compact;
  BuildTrailing();
}

void PeerTile::mouseReleaseEvent(QMouseEvent* event) {
  QFrame::mouseReleaseEvent(event);
  // The release must fall inside the tile, so dragging off it cancels the click. The record is
  // tested before tappable(), which dereferences it.
  if (event->button() == Qt::LeftButton && state_.peer && tappable() && rect().contains(event->pos())) {
    tap_(state_.peer);
  }
}

}  // namespace velmora::devices
