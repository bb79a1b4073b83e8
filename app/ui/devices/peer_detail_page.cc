/*
 * Shows one device's details and rebuilds the whole content from peer_ in Render whenever
 * something shown changes. New state arrives through setInputs, through the ping and connection
 * listeners, and through refresh, which merges the engine's record with the service's. A page that
 * is not embedded also refreshes on a timer and when the tunnel comes up. Longer actions, such as
 * switching the exit node or revealing the RDP file, set a busy flag, render, and render again
 * once their Pending settles. When the service no longer lists a shared device, a placeholder
 * replaces the body.
 */
#include "app/ui/devices/peer_detail_page.h"

#include <QBoxLayout>
#include <QDateTime>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <utility>

#include "app/services/api_error.h"
#include "app/ui/connect/connect_details.h"
#include "app/ui/devices/detail_parts.h"
#include "app/ui/devices/device_parts.h"
#include "app/ui/devices/device_share_dialog.h"
#include "app/ui/devices/peer_actions.h"
#include "app/ui/devices/rdp_file_section.h"
#include "app/ui/kit/app_insets.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/badges.h"
#include "app/ui/kit/card_section.h"
#include "app/ui/kit/find_scope.h"
#include "app/ui/kit/info_placeholder.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/page_stack.h"
#include "app/ui/kit/relative_time.h"
#include "app/ui/kit/size_formatters.h"
#include "app/ui/kit/switch.h"
#include "app/ui/kit/text_theme.h"
#include "app/ui/kit/tiles.h"

namespace velmora::devices {
namespace {

using halvern::Result;
using util::Pending;
using util::Unit;

constexpr QRgb kTeal = 0xFF0D9488;
constexpr QRgb kOrange700 = 0xFFF57C00;

// Timestamps count microseconds and Qt wants milliseconds, so 1500000 becomes 1500. The fixed UTC
// zone keeps the resulting date independent of the local time zone.
QDateTime ToQt(const util::Timestamp& t) { return QDateTime::fromMSecsSinceEpoch(t.micros / 1000, Qt::UTC); }

QWidget* Rows(std::vector<QWidget*> rows) {
  auto* w = new QWidget;
  auto* column = new QVBoxLayout(w);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  for (size_t i = 0; i < rows.size(); ++i) {
    // Dividers go only between rows: three rows get two.
    if (i > 0) column->addWidget(new kit::RowDivider);
    column->addWidget(rows[i]);
  }
  return w;
}

QWidget* Card(const QString& title, QWidget* child) {
  return new kit::CardSection({title, std::nullopt, nullptr, child, QMargins(4, 4, 4, 4)});
}

// A null leading or trailing widget is left out without a gap. The text column takes all spare
// width, which puts the trailing widget at the right edge.
QWidget* LineRow(QWidget* leading, const QString& title, const QString& subtitle, QWidget* trailing = nullptr,
                 const char* titleColor = kit::kOnSurface, bool strong = false) {
  const kit::TextTheme text = kit::AppTextTheme();
  auto* w = new QWidget;
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(12, 8, 12, 8);
  row->setSpacing(12);
  if (leading != nullptr) row->addWidget(leading, 0, Qt::AlignVCenter);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  QFont f = *text.bodyMedium;
  if (strong) f.setWeight(QFont::DemiBold);
  QLabel* t = kit::NewTextLabel(title, f, titleColor);
  // StatusCard finds the title by this name to recolour it, so the two must change together.
  t->setObjectName("row.title");
  t->setWordWrap(true);
  column->addWidget(t);
  if (!subtitle.isEmpty()) {
    QLabel* s = kit::NewTextLabel(subtitle, *text.bodySmall, kit::kOnSurfaceVariant);
    s->setObjectName("row.subtitle");
    s->setWordWrap(true);
    column->addWidget(s);
  }
  row->addLayout(column, 1);
  if (trailing != nullptr) row->addWidget(trailing, 0, Qt::AlignVCenter);
  return w;
}

QWidget* TrafficTile(const QString& label, int64_t bytes, QRgb color, kit::Icon icon) {
  const kit::TextTheme text = kit::AppTextTheme();
  auto* w = new QFrame;
  w->setObjectName("trafficTile");
  QColor tint = RoleColor(color);
  tint.setAlphaF(0.10);
  // The selector limits the style to the tile itself; without it the labels inside would take on
  // the background too.
  w->setStyleSheet(QString("#trafficTile { background: %1; border-radius: 12px; }").arg(tint.name(QColor::HexArgb)));
  auto* column = new QVBoxLayout(w);
  column->setContentsMargins(14, 12, 14, 12);
  auto* top = new QHBoxLayout;
  top->addWidget(NewGlyph(icon, RoleColor(color), 14));
  QFont small = *text.labelSmall;
  small.setBold(true);
  top->addWidget(kit::NewTextLabel(label.toUpper(), small, kit::kOnSurfaceVariant), 1);
  column->addLayout(top);
  QFont big = *text.titleLarge;
  big.setBold(true);
  column->addWidget(kit::NewTextLabel(kit::formatBytes(bytes), big, kit::kOnSurface));
  return w;
}

}  // namespace

// The first source that fits wins: the sharer's email, the guest mark, the display name, then the
// user name without its numeric prefix. "u12-lab" gives "lab", while a plain "lab" stays as it is.
// An empty result means that no owner is known, and Body then leaves out the owner card.
QString displayOwnerFor(const PeerInfo& p, const l10n::AppLocalizations& t) {
  if (p.isShared && !p.sharedByEmail.empty()) return Q(p.sharedByEmail);
  if (p.ownerDisplayName == "guest") return t.peerOwnerGuest();
  if (!p.ownerDisplayName.empty()) return Q(p.ownerDisplayName);
  if (p.userName.empty()) return {};
  const QString user = Q(p.userName);
  // Must come before the general pattern, which also matches "u12-guest" and would yield the raw
  // word "guest" instead of the translated text.
  if (QRegularExpression(R"(^u\d+-guest$)").match(user).hasMatch()) return t.peerOwnerGuest();
  const QRegularExpressionMatch m = QRegularExpression(R"(^u\d+-(.+)$)").match(user);
  return m.hasMatch() ? m.captured(1) : user;
}

// Rounds down to the largest fitting unit: 90000 seconds give "1d", 7199 give "1h" and 59 give
// "0m". A time already past also gives "0m".
QString formatRemaining(std::chrono::seconds left) {
  const auto s = left.count();
  if (s >= 86400) return QString::number(s / 86400) + "d";
  if (s >= 3600) return QString::number(s / 3600) + "h";
  return QString::number(std::max<int64_t>(0, s / 60)) + "m";
}

PeerDetailPage::PeerDetailPage(const DevicesContext& context, Peer peer, std::string exitNodeId, bool embedded,
                               std::function<void()> onBack, QWidget* parent)
    : QWidget(parent),
      c_(context),
      peer_(std::move(peer)),
      exitNodeId_(std::move(exitNodeId)),
      embedded_(embedded),
      onBack_(std::move(onBack)),
      wasRunning_(TunnelRunning(c_.connection)) {
  setObjectName("peerDetailPage");
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  // Both listeners capture this, so their ids are kept for the destructor to remove them.
  pingListener_ = c_.pings.AddListener([this] { Render(); });
  connectionListener_ = c_.connection.AddListener([this] {
    OnControllerChanged();
    OnStatusForPoll();
  });
  // An embedded page arms no timer, and OnStatusForPoll returns early for it too.
  if (!embedded_) ArmPoll();
  Render();
}

PeerDetailPage::~PeerDetailPage() {
  c_.pings.RemoveListener(pingListener_);
  c_.connection.RemoveListener(connectionListener_);
  StopPoll();
}

// At most one timer is pending: a non-zero pollTimer_ means armed, and a second call then does
// nothing.
void PeerDetailPage::ArmPoll() {
  if (shareEnded_ || pollTimer_ != 0) return;
  pollTimer_ = c_.clock.After(kPollInterval, [this] {
    // The id must be cleared before ArmPoll, whose guard would otherwise return and end the
    // polling after one tick. Re-arming ahead of refresh also means that a refresh which finds the
    // share ended cancels the new timer through StopPoll.
    pollTimer_ = 0;
    ArmPoll();
    // The timer keeps ticking while the tunnel is down, but those ticks fetch nothing.
    if (wasRunning_) refresh();
  });
}

void PeerDetailPage::StopPoll() {
  if (pollTimer_ == 0) return;
  c_.clock.Cancel(pollTimer_);
  pollTimer_ = 0;
}

void PeerDetailPage::OnStatusForPoll() {
  if (embedded_) return;
  const bool running = TunnelRunning(c_.connection);
  // Only a change of the running state matters here. Coming up triggers a refresh at once instead
  // of at the next tick; going down is just remembered.
  if (running == wasRunning_) return;
  wasRunning_ = running;
  if (running) refresh();
}

void PeerDetailPage::OnControllerChanged() {
  // During a switch exitNodeId_ holds the wished value. Taking over the connection's value before
  // the answer arrives could flip the switch back.
  if (exitBusy_) return;
  const std::string exit = c_.connection.effectiveExitNodeID();
  // The connection may notify for other reasons, and an unchanged exit node should not cost a full
  // rebuild.
  if (exit == exitNodeId_) return;
  exitNodeId_ = exit;
  Render();
}

void PeerDetailPage::setInputs(Peer peer, std::string exitNodeId) {
  bool changed = false;
  // A null record or one for another device is ignored, so the page stays on the device it was
  // opened for. Peers are compared as pointers: a fresh record with equal contents still counts as
  // a change.
  if (peer && peer->id == peer_->id && peer != peer_) {
    peer_ = std::move(peer);
    // A new record from outside lifts the ended-share state, so the body comes back in place of
    // the placeholder.
    shareEnded_ = false;
    changed = true;
  }
  if (exitNodeId != exitNodeId_) {
    exitNodeId_ = std::move(exitNodeId);
    changed = true;
  }
  if (changed) Render();
}

// Asks the engine first, then the service, and merges both answers into a new peer_. With the
// tunnel down the engine is not asked and its list counts as empty.
Pending<Unit> PeerDetailPage::refresh() {
  if (shareEnded_) return Pending<Unit>::Ready(Unit());
  Pending<std::vector<PeerInfo>> engine = TunnelRunning(c_.connection)
                                              ? c_.connection.enginePeers()
                                              : Pending<std::vector<PeerInfo>>::Ready(std::vector<PeerInfo>());
  return engine.Then(this, [this](Result<std::vector<PeerInfo>> fromEngine) {
    // A failed engine call is treated as an empty list, so the service is still asked and the page
    // can update from its answer.
    if (!fromEngine.ok()) fromEngine = std::vector<PeerInfo>();
    return c_.service.getMyNodes(false).Then(
        this, [this, engine = std::move(*fromEngine)](const Result<std::vector<PeerInfo>>& nodes) {
          const bool serviceAnswered = nodes.ok();
          // An ApiException passes through as "no service data", and the engine's record can still
          // update the page. Other failures are logged and leave the page as it was.
          if (!nodes.ok() && halvern::As<services::ApiException>(nodes.error()) == nullptr) {
            util::DebugLine("peer_detail", "_refresh failed: " + nodes.error().Message());
            return;
          }
          static const std::vector<PeerInfo> kNone;
          const std::vector<PeerInfo>& service = serviceAnswered ? *nodes : kNone;
          const PeerInfo* s = nullptr;
          for (const PeerInfo& n : service) {
            if (n.corvheadNodeId == peer_->corvheadNodeId) s = &n;
          }
          // Only a real answer that lacks the device ends the share. Without the serviceAnswered
          // test, a service error would leave s null and look just like a withdrawn share.
          if (peer_->isShared && serviceAnswered && s == nullptr) {
            StopPoll();
            shareEnded_ = true;
            Render();
            return;
          }
          // Starts from the record on display, so a device missing from the engine's list keeps
          // what is known. Shared devices are not looked up there at all.
          const PeerInfo* e = peer_.get();
          if (!peer_->isShared) {
            for (const PeerInfo& n : engine) {
              if (n.id == peer_->id) e = &n;
            }
          }
          // Without a service record the engine's side is passed twice. The record is replaced as
          // a whole and not edited, so click handlers that hold the older pointer keep a
          // consistent one.
          peer_ = std::make_shared<const PeerInfo>(mergePeerRecord(*e, s != nullptr ? *s : *e));
          exitNodeId_ = c_.connection.effectiveExitNodeID();
          Render();
        });
  });
}

// Shows the wished state at once and takes it back if the change fails. An empty target asks the
// connection to clear the exit node.
Pending<Unit> PeerDetailPage::toggleExitNode() {
  if (peer_->isShared) return Pending<Unit>::Ready(Unit());
  // Read before exitNodeId_ is overwritten, because it later picks the notice and the value to
  // restore.
  const bool wasExit = currentExit();
  std::optional<std::string> target;
  if (!wasExit) target = peer_->id;
  exitNodeId_ = target.value_or("");
  exitBusy_ = true;
  Render();
  return c_.connection.setExitNode(target).Then(
      this, [this, wasExit](const Result<std::optional<bridge::BridgeError>>& r) -> halvern::Error {
        exitBusy_ = false;
        const l10n::AppLocalizations& t = c_.texts;
        const QString name = Q(peer_->displayName());
        if (r.ok() && !r->has_value()) {
          kit::showInfoSnackBar(this, wasExit ? t.detailExitNodeClear() : t.peersUsingExitNode(name));
          Render();
          return {};
        }
        exitNodeId_ = wasExit ? peer_->id : std::string();
        Render();
        // There are two kinds of failure. A call that failed is passed on through the returned
        // Pending, without a notice here; an error inside a successful answer is shown here, with
        // its own wording for the advertise conflict.
        if (!r.ok()) return r.error();
        kit::showErrorSnackBar(this, (*r)->errorCode == "exit_node_use_conflicts_advertise"
                                         ? t.exitNodeUseConflictsAdvertise(name)
                                         : Q((*r)->error));
        return {};
      });
}

Pending<Unit> PeerDetailPage::ping() {
  if (peer_->primaryAddress().empty()) return Pending<Unit>::Ready(Unit());
  // The continuation only drops the result. What the user sees comes from the ping listener added
  // in the constructor, which renders the page.
  return c_.pings.ping(peer_->id, peer_->primaryAddress()).Then(this, [](const auto&) {});
}

void PeerDetailPage::keyPressEvent(QKeyEvent* event) {
  // Escape closes only a page of its own. In embedded mode the key goes to the base class, which
  // leaves it for the parent widget.
  if (!embedded_ && event->key() == Qt::Key_Escape) {
    if (auto* stack = kit::FindScope<kit::PageStack>(this)) stack->Pop();
    return;
  }
  QWidget::keyPressEvent(event);
}

void PeerDetailPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The gutter is taken off twice, for left and right, to get the width the content really has.
  const int available = width() - 2 * static_cast<int>(kit::AppInsets::horizontalGutter(*this));
  const bool side = available >= kTrafficSideBySide;
  // Rebuilds only when the width crosses the limit; otherwise each step of a window drag would
  // rebuild the page.
  if (side == trafficSideBySide_) return;
  trafficSideBySide_ = side;
  Render();
}

// Replaces the whole widget tree, header included. Pointers to widgets from an earlier call must
// not be kept, and whatever has to survive, such as exitBusy_ or revealingRdp_, belongs in
// members.
void PeerDetailPage::Render() {
  Retire(content_);
  content_ = new QWidget;
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  const QString name = Q(peer_->displayName());
  std::function<void()> back = onBack_;
  if (!embedded_) {
    back = [this] {
      if (auto* stack = kit::FindScope<kit::PageStack>(this)) stack->Pop();
    };
  }
  // After the share has ended the header has no actions, since they would act on a device that is
  // no longer available.
  column->addWidget(NewHeaderBar(name, embedded_ ? onBack_ : back, shareEnded_ ? std::vector<QWidget*>{}
                                                                               : std::vector<QWidget*>{Actions()}));
  if (shareEnded_) {
    column->addWidget(new kit::InfoPlaceholder(glyph::kLinkOff, c_.texts.deviceShareEnded()), 1);
  } else {
    column->addWidget(Body(), 1);
  }
  column_->addWidget(content_);
}

QWidget* PeerDetailPage::Actions() {
  const l10n::AppLocalizations& t = c_.texts;
  const PeerInfo& p = *peer_;
  auto* w = new QWidget;
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  // Handlers hold their own pointer to the record their buttons were built for, which keeps it
  // alive when refresh replaces peer_.
  const Peer peer = peer_;
  const auto add = [this, row](kit::Icon icon, const QString& tip, const char* name, std::function<void()> fn) {
    QPushButton* b = NewActionButton(icon, tip, name);
    connect(b, &QPushButton::clicked, this, std::move(fn));
    row->addWidget(b);
  };
  if (canShareDevice(p)) {
    add(glyph::kShare, t.deviceShareAction(), "detail.share", [this, peer] {
      // Refreshes however the dialog ended, as sharing may have changed the record.
      showDeviceShareDialog(this, c_, *peer).Then(this, [this](const auto&) { refresh(); });
    });
  }
  if (const auto kind = remote_desktop::remoteDesktopFor(p)) {
    add(kind->icon, t.detailOpenRemoteDesktop(t.sectionRemoteControl()), "detail.desktop",
        [this, peer, kind = *kind] { c_.remoteDesktop.launch(this, kind, *peer); });
  }
  // File browser and terminal need something to connect to: an address or, failing that, a domain
  // name.
  if (!p.primaryAddress().empty() || !p.fqdn.empty()) {
    add(kit::Icon::kFolder, t.detailBrowseFiles(), "detail.files", [this, peer] { c_.windows.openFileBrowser(*peer); });
    add(kit::Icon::kTerminal, t.menuRunSsh(), "detail.terminal", [this, peer] { c_.windows.openTerminal(*peer); });
  }
  // Narrower than the check in wakeOfflinePeer, which does not look at online.
  if (!p.isShared && !p.online && !p.macs.empty()) {
    add(glyph::kPower, t.detailWakePeer(), "detail.wake", [this, peer] { wakeOfflinePeer(this, c_, *peer); });
  }
  return w;
}

QWidget* PeerDetailPage::Body() {
  const l10n::AppLocalizations& t = c_.texts;
  const PeerInfo& p = *peer_;
  QVBoxLayout* column = nullptr;
  QWidget* body = NewDetailBody(this, &column);
  // The subtitle falls back step by step: the "shared by" text, the owner, the operating system,
  // then the no-value mark. The sharer is tested first because displayOwnerFor would return the
  // bare email without that wording.
  QString subtitle = p.isShared && !p.sharedByEmail.empty() ? t.deviceSharedBy(Q(p.sharedByEmail)) : QString();
  if (subtitle.isEmpty()) subtitle = displayOwnerFor(p, t);
  if (subtitle.isEmpty()) subtitle = p.os.empty() ? QString(kit::kNoValue) : Q(p.os);
  column->addWidget(NewDeviceHeader(osIcon(p.os), Q(p.displayName()), subtitle, p.online, t));
  column->addWidget(PingCard());
  if (const auto kind = remote_desktop::remoteDesktopFor(p); kind && kind->protocol == "RDP") {
    column->addWidget(new RdpFileSection(c_, p, *kind));
  }
  column->addWidget(NewIdentifiersCard(Q(p.ipv4), Q(p.ipv6), Q(p.fqdn), t));
  column->addWidget(RoutingCard());
  column->addWidget(StatusCard());
  if (const QString owner = displayOwnerFor(p, t); !owner.isEmpty()) {
    column->addWidget(Card(t.detailOwner(), LineRow(NewGlyph(kit::Icon::kPerson, RoleColor(kit::CurrentRoles().onSurfaceVariant), 18), owner, {})));
  }
  if (!p.forcedTags.empty()) {
    auto* tags = new QWidget;
    auto* row = new QHBoxLayout(tags);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(6);
    for (const std::string& tag : p.forcedTags) {
      row->addWidget(new kit::Pill({Q(tag), RoleColor(kit::CurrentRoles().primary), glyph::kLabel, std::nullopt}));
    }
    row->addStretch(1);
    column->addWidget(Card(t.detailTags(), tags));
  }
  // Shared devices get no traffic tiles.
  if (!p.isShared) column->addWidget(TrafficRow());
  column->addStretch(1);
  return body;
}

QWidget* PeerDetailPage::PingCard() {
  const l10n::AppLocalizations& t = c_.texts;
  const PeerInfo& p = *peer_;
  const bool inFlight = c_.pings.isInflight(p.id);
  QString status = t.detailSendPing();
  // The last result stays readable while a new ping runs; only the leading icon changes to the
  // busy mark. Latency is shown with one decimal, so 12.34 reads "12.3".
  if (const std::optional<state::PingResult> r = c_.pings.resultFor(p.id)) {
    status = r->ok ? t.detailPingOk(QString::number(r->latencyMs, 'f', 1),
                                    r->via.empty() ? QString() : t.detailPingVia(Q(r->via)))
                   : t.detailPingFailed(Q(r->error));
  }
  QWidget* leading = inFlight ? static_cast<QWidget*>(new BusyMark(18))
                              : NewGlyph(kit::Icon::kWifi, RoleColor(kit::CurrentRoles().primary), 18);
  auto* button = new QPushButton(t.menuPing());
  button->setObjectName("detail.ping");
  // A second ping cannot start while one is running, and ping() would do nothing without an
  // address.
  button->setEnabled(!inFlight && !p.primaryAddress().empty());
  connect(button, &QPushButton::clicked, this, [this] { ping(); });
  QWidget* row = LineRow(leading, status, Q(p.primaryAddress()), button);
  row->setObjectName("detail.pingRow");
  return Card(t.menuPing(), row);
}

QWidget* PeerDetailPage::RoutingCard() {
  const l10n::AppLocalizations& t = c_.texts;
  const PeerInfo& p = *peer_;
  const kit::TextTheme text = kit::AppTextTheme();
  std::vector<QWidget*> rows;
  rows.push_back(new kit::KeyValueTile(
      {glyph::kPublic, t.selfDetailAdvertiseExit(), p.exitNodeOption ? t.detailYes() : t.detailNo()}));
  QStringList routes;
  for (const std::string& r : p.primaryRoutes) {
    // The two default routes stand for exit node traffic, which the tile above already covers, so
    // only subnet routes are listed.
    if (r != "0.0.0.0/0" && r != "::/0") routes << Q(r);
  }
  auto* routesTile = new kit::KeyValueTile({kit::Icon::kHub, t.selfDetailAdvertiseRoutes(),
                                            routes.isEmpty() ? t.detailNone() : routes.join(", "), !routes.isEmpty(),
                                            true});
  routesTile->setObjectName("detail.routes");
  rows.push_back(routesTile);
  // A device that is the current exit keeps its switch even if it stops offering the option, so it
  // can still be turned off.
  if (!p.isShared && (p.exitNodeOption || currentExit())) {
    auto* sw = new kit::Switch;
    sw->setObjectName("detail.exitSwitch");
    sw->setCheckable(true);
    sw->setChecked(currentExit());
    // clicked is sent for a user's action and not by setChecked, so restoring the state in code
    // cannot start another switch.
    connect(sw, &QAbstractButton::clicked, this, [this] { toggleExitNode(); });
    rows.push_back(LineRow(nullptr, currentExit() ? t.detailCurrentlyExiting() : t.menuUseAsExitNode(),
                           t.detailExitNodeSubtitle(), sw));
  }
  (void)text;
  return Card(t.selfDetailRouting(), Rows(rows));
}

QWidget* PeerDetailPage::StatusCard() {
  const l10n::AppLocalizations& t = c_.texts;
  const PeerInfo& p = *peer_;
  const kit::ThemeRoles& roles = kit::CurrentRoles();
  const util::Timestamp now = c_.now();
  std::vector<QWidget*> rows;
  auto* dot = new QLabel;
  dot->setFixedSize(8, 8);
  dot->setStyleSheet(QString("background: %1; border-radius: 4px;")
                         .arg(RoleColor(p.online ? kOnlineGreen : kOfflineGrey).name()));
  // The engine keeps the last-seen time of a device that is online again:
  // only an offline one is described by it.
  rows.push_back(LineRow(dot, p.online ? t.peersOnline() : t.peersOffline(),
                         !p.online && p.lastSeen ? t.detailLastSeen(kit::formatRelative(*p.lastSeen, t, now))
                                                 : QString()));
  // A date in year 1 or earlier counts as unset, and the row is left out.
  if (p.keyExpiry && ToQt(*p.keyExpiry).date().year() > 1) {
    const QDateTime expiry = ToQt(*p.keyExpiry);
    const connect::KeyExpiryUrgency urgency = connect::keyExpiryUrgency(expiry, ToQt(now));
    // Whole seconds, with the fraction cut off: 1500000 microseconds left become 1.
    const std::chrono::seconds left((p.keyExpiry->micros - now.micros) / 1000000);
    kit::Icon icon = glyph::kKey;
    QColor color = RoleColor(roles.onSurfaceVariant);
    QString label = t.detailKeyExpiry(formatDate(*p.keyExpiry));
    switch (urgency) {
      case connect::KeyExpiryUrgency::expired:
        icon = glyph::kErrorOutline, color = RoleColor(roles.error);
        label = t.detailKeyExpiryExpired(kit::formatRelative(*p.keyExpiry, t, now));
        break;
      case connect::KeyExpiryUrgency::urgent:
        icon = kit::Icon::kWarning, color = RoleColor(roles.error);
        label = formatRemaining(left) + " · " + t.detailKeyExpiryUrgentWarning();
        break;
      case connect::KeyExpiryUrgency::soon:
        icon = glyph::kSchedule, color = RoleColor(kOrange700);
        label = formatRemaining(left) + " · " + t.detailKeyExpirySoonWarning();
        break;
      case connect::KeyExpiryUrgency::none: break;
    }
    QWidget* row = LineRow(NewGlyph(icon, color, 18), label, {}, nullptr, kit::kOnSurface,
                           urgency != connect::KeyExpiryUrgency::none);
    if (urgency != connect::KeyExpiryUrgency::none) {
      // The lookup relies on the title name set in LineRow; with another name it would return null
      // and this call would crash.
      row->findChild<QLabel*>("row.title")->setStyleSheet(QString("color: %1;").arg(color.name()));
    }
    row->setObjectName("detail.keyExpiry");
    rows.push_back(row);
  }
  // The relay is listed only for own devices; a shared one shows when the share runs out, or that
  // it is permanent.
  if (!p.isShared) {
    rows.push_back(new kit::KeyValueTile(
        {kit::Icon::kHub, t.detailRelayService(), p.relay.empty() ? QString(kit::kNoValue) : Q(p.relay)}));
  } else {
    rows.push_back(new kit::KeyValueTile({glyph::kShare, t.deviceShareAction(),
                                          p.shareExpiresAt ? t.deviceShareExpires(formatDate(*p.shareExpiresAt))
                                                           : t.deviceSharePermanent()}));
  }
  rows.push_back(new kit::KeyValueTile(
      {osIcon(p.os), t.detailOperatingSystem(), p.os.empty() ? QString(kit::kNoValue) : Q(p.os)}));
  // Uses the system remote desktop kind, while Body's file section goes by remoteDesktopFor, so
  // the two can appear independently. This row also needs the device to be online.
  if (const auto system = remote_desktop::systemRemoteDesktopKindFor(p);
      p.online && system && system->protocol == "RDP") {
    rows.push_back(RdpRow());
  }
  return Card(t.detailSectionStatus(), Rows(rows));
}

QWidget* PeerDetailPage::RdpRow() {
  const l10n::AppLocalizations& t = c_.texts;
  auto* row = new QWidget;
  row->setObjectName("detail.rdp");
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(4, 2, 12, 2);
  auto* connectRdp = new QPushButton(t.remoteControlRdp(), row);
  connectRdp->setObjectName("detail.rdpConnect");
  connectRdp->setFlat(true);
  connectRdp->setCursor(Qt::PointingHandCursor);
  connectRdp->setIcon(kit::MakeIcon(kit::Icon::kDesktopWindows, RoleColor(kit::CurrentRoles().primary), 18));
  connectRdp->setStyleSheet("text-align: left;");
  const Peer peer = peer_;
  connect(connectRdp, &QPushButton::clicked, this, [this, peer] { c_.remoteDesktop.launchRdpWithGuide(this, *peer); });
  line->addWidget(connectRdp, 1);
  // The busy mark takes the button's place, so a second reveal cannot be clicked while one is
  // running.
  if (revealingRdp_) {
    line->addWidget(new BusyMark(18));
  } else {
    QPushButton* reveal = NewActionButton(kit::Icon::kFolder, t.rdpRevealFileTooltip(), "detail.rdpReveal");
    connect(reveal, &QPushButton::clicked, this, [this] { revealRdpFile(); });
    line->addWidget(reveal);
  }
  return row;
}

// Exports the RDP file if it does not exist yet, then reveals it. The busy flag is set before the
// first Render so that RdpRow shows the mark during the export.
Pending<Unit> PeerDetailPage::revealRdpFile() {
  const auto kind = remote_desktop::systemRemoteDesktopKindFor(*peer_);
  if (revealingRdp_ || !kind || kind->protocol != "RDP") return Pending<Unit>::Ready(Unit());
  const std::optional<std::filesystem::path> file = c_.remoteDesktop.rdpFileForPeer(*peer_);
  if (!file) return Pending<Unit>::Ready(Unit());
  revealingRdp_ = true;
  Render();
  std::error_code ec;
  // The error_code overload does not throw; if the check itself fails, the file counts as absent
  // and is exported.
  Pending<bool> ready = std::filesystem::exists(*file, ec) ? Pending<bool>::Ready(true)
                                                            : c_.remoteDesktop.exportRdpFile(this, *kind, *peer_);
  return ready
      .Then(this,
            [this, file](const Result<bool>& exported) {
              // A failed or declined export skips the reveal but still reaches the next step,
              // which clears the flag.
              if (!exported.ok() || !*exported) return Pending<Unit>::Ready(Unit());
              // The namespace is spelled out because the member function of the same name hides
              // the free one.
              return devices::revealRdpFile(this, c_, *file);
            })
      .Then(this, [this](const Result<Unit>&) {
        // Runs after success and failure alike; otherwise the busy mark would stay and the guard
        // at the top would block later reveals.
        revealingRdp_ = false;
        Render();
      });
}

QWidget* PeerDetailPage::TrafficRow() {
  const l10n::AppLocalizations& t = c_.texts;
  auto* w = new QWidget;
  w->setObjectName("detail.traffic");
  // resizeEvent keeps this flag up to date and renders when it flips, so the direction can be
  // fixed here at build time.
  auto* box = new QBoxLayout(trafficSideBySide_ ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, w);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(12);
  box->addWidget(TrafficTile(t.detailSectionReceived(), peer_->rxBytes, kit::CurrentRoles().primary, glyph::kArrowDown));
  box->addWidget(TrafficTile(t.detailSectionSent(), peer_->txBytes, kTeal, glyph::kArrowUp));
  return w;
}

}  // namespace velmora::devices
