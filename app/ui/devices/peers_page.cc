/*
 * Builds the fixed widgets of the device list once and then redraws from current state: user input
 * and notifications from the feed, pings, preferences and connection change a field or a source,
 * and Render works out the rest. Render picks the layout, lets an error panel take over if one is
 * due, then fills the header, the list and the embedded detail page, in that order. Selection,
 * search text and the expanded flag are plain fields, so they are set before Render is called.
 * Tile actions come back through run. Exit node changes and deletions are asynchronous, and their
 * continuations report the outcome and update the feed.
 */
#include "app/ui/devices/peers_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>
#include <set>
#include <utility>

#include "app/l10n/toolkit_labels.h"
#include "app/services/api_error.h"
#include "app/ui/devices/device_parts.h"
#include "app/ui/devices/list_parts.h"
#include "app/ui/devices/peer_actions.h"
#include "app/ui/devices/peer_detail_page.h"
#include "app/ui/devices/self_detail_page.h"
#include "app/ui/kit/app_insets.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/confirm_dialog.h"
#include "app/ui/kit/find_scope.h"
#include "app/ui/kit/info_placeholder.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/page_stack.h"
#include "app/ui/kit/text_theme.h"
#include "app/util/hostnames.h"
#include "app/ui/remote_desktop/remote_desktop_kind.h"

namespace velmora::devices {
namespace {

using halvern::Result;
using util::Pending;
using util::Unit;

// Shares detailKey_ with the device ids, so it has to be a string that no device uses as its id.
constexpr char kSelfKey[] = "self-detail";

}  // namespace

PeersPage::PeersPage(DevicesContext context, util::ChangeNotifier* searchFocus, QWidget* parent)
    : QWidget(parent), c_(std::move(context)), searchFocus_(searchFocus) {
  setObjectName("peersPage");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  BuildListPane();
  row->addWidget(listPane_);
  divider_ = new QFrame;
  divider_->setFrameShape(QFrame::VLine);
  divider_->setFixedWidth(1);
  divider_->setStyleSheet(QString("color: %1; background: %1;").arg(RoleColor(kit::CurrentRoles().outlineVariant).name()));
  row->addWidget(divider_);

  // The feed must exist before the first Render, which reads its records, error and loading state.
  // That is why the constructor renders only at its end, after the list pane and divider are built
  // too.
  feed_ = new PeersFeed({c_.connection, c_.service, c_.prefs, c_.pings, c_.clock, c_.now, c_.log}, this);
  feedListener_ = feed_->AddListener([this] { Render(); });
  pingListener_ = c_.pings.AddListener([this] { Render(); });
  prefsListener_ = c_.prefs.AddListener([this] { Render(); });
  connectionListener_ = c_.connection.AddListener([this] { Render(); });
  if (searchFocus_ != nullptr) {
    searchListener_ = searchFocus_->AddListener([this] { search_->setFocus(Qt::ShortcutFocusReason); });
  }
  auto* f5 = new QShortcut(QKeySequence(Qt::Key_F5), this);
  // F5 acts only while the focus is on this page or one of its children, so the key stays free for
  // the rest of the window.
  f5->setContext(Qt::WidgetWithChildrenShortcut);
  connect(f5, &QShortcut::activated, this, [this] {
    // Does nothing during a refresh, matching the refresh button, which is disabled for that time.
    if (!feed_->loading()) feed_->refresh({.clearPing = true});
  });
  Render();
}

// The sources outlive this page, and their listeners call Render on it, so each registration is
// taken back here. The feed is a child of the page, but waiting for Qt to delete it would be too
// late: children go only after the page's own members are destroyed.
PeersPage::~PeersPage() {
  feed_->RemoveListener(feedListener_);
  c_.pings.RemoveListener(pingListener_);
  c_.prefs.RemoveListener(prefsListener_);
  c_.connection.RemoveListener(connectionListener_);
  if (searchFocus_ != nullptr) searchFocus_->RemoveListener(searchListener_);
  // The feed's continuations are guarded on it; it goes first.
  delete feed_;
}

bool PeersPage::Running() const { return c_.connection.status().state == bridge::TunnelState::running; }

void PeersPage::BuildListPane() {
  const l10n::AppLocalizations& t = c_.texts;
  const kit::TextTheme text = kit::AppTextTheme();
  listPane_ = new QWidget;
  listPane_->setObjectName("peersPage.list");
  auto* column = new QVBoxLayout(listPane_);
  column->setContentsMargins(0, 12, 0, 0);
  column->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(16, 4, 12, 12);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  titles->addWidget(kit::NewTextLabel(t.navDevices(), *text.headlineSmall, kit::kOnSurface));
  subtitle_ = kit::NewTextLabel({}, *text.bodySmall, kit::kOnSurfaceVariant);
  subtitle_->setObjectName("peersPage.subtitle");
  titles->addWidget(subtitle_);
  header->addLayout(titles, 1);
  refresh_ = kit::NewIconButton(kit::Icon::kRefresh, 20);
  refresh_->setObjectName("peersPage.refresh");
  connect(refresh_, &QPushButton::clicked, this, [this] { feed_->refresh({.clearPing = true}); });
  header->addWidget(refresh_, 0, Qt::AlignVCenter);
  column->addLayout(header);

  search_ = new QLineEdit;
  search_->setObjectName("peersSearch");
  search_->setPlaceholderText(t.peersSearchHint());
  search_->setClearButtonEnabled(true);
  search_->addAction(kit::MakeIcon(glyph::kSearch, RoleColor(kit::CurrentRoles().onSurfaceVariant), 18),
                     QLineEdit::LeadingPosition);
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& q) {
    // Filtering works on the records the feed already holds, so typing redraws the list without
    // asking for a refresh.
    query_ = q.toStdString();
    Render();
  });
  auto* searchRow = new QHBoxLayout;
  searchRow->setContentsMargins(16, 0, 16, 12);
  searchRow->addWidget(search_);
  column->addLayout(searchRow);

  exitBanner_ = new QWidget;
  auto* banner = new QHBoxLayout(exitBanner_);
  banner->setContentsMargins(16, 0, 16, 8);
  banner->addWidget(NewGlyph(glyph::kPublic, RoleColor(kit::CurrentRoles().primary), 16));
  exitText_ = kit::NewTextLabel({}, *text.bodySmall, kit::kOnSurface);
  exitText_->setObjectName("peersPage.exitBanner");
  banner->addWidget(exitText_, 1);
  auto* clear = new QPushButton(t.actionClear());
  clear->setProperty(kit::kKindProperty, "text");
  connect(clear, &QPushButton::clicked, this, [this] { selectExitNode(nullptr); });
  banner->addWidget(clear);
  column->addWidget(exitBanner_);

  scroll_ = new QScrollArea;
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* inner = new QWidget;
  inner->setObjectName("peersPage.inner");
  listColumn_ = new QVBoxLayout(inner);
  listColumn_->setContentsMargins(16, 0, 16, 24);
  listColumn_->setSpacing(8);
  // The stretch takes the spare height, so a short list stays at the top instead of spreading over
  // the pane.
  listColumn_->addStretch(1);
  scroll_->setWidget(inner);
  column->addWidget(scroll_, 1);

  // These rows are created once as children of the scrolled widget but are not in its layout yet.
  // RenderList puts in those that apply and hides the others.
  selfRow_ = new SelfRow([this] { OpenSelfDetail(); }, inner);
  onlineHeader_ = new GroupHeader(kOnlineGreen, {}, inner);
  onlineDot_ = onlineHeader_->dot();
  // Only the offline group gets a click handler and can be collapsed; the online header above is
  // given an empty one.
  offlineHeader_ = new GroupHeader(kOfflineGrey, [this] { setOfflineExpanded(!offlineExpanded_); }, inner);
  noMatch_ = new kit::InfoPlaceholder(kit::Icon::kInfo, c_.texts.peersNoMatch(), std::nullopt, inner);
  for (QWidget* w : {static_cast<QWidget*>(onlineHeader_), static_cast<QWidget*>(offlineHeader_), noMatch_}) w->hide();
}

// Being in the map is not enough, because tiles that are filtered out or in the collapsed group
// stay cached but hidden. Visibility is asked relative to the list pane, so a tile still counts
// while the pane itself or the window is hidden.
PeerTile* PeersPage::tile(const std::string& id) const {
  auto it = tiles_.find(id);
  return it == tiles_.end() || !it->second->isVisibleTo(listPane_) ? nullptr : it->second;
}

std::vector<PeerTile*> PeersPage::visibleTiles() const {
  std::vector<PeerTile*> out;
  for (QWidget* w : listOrder_) {
    // The order also holds this device's row, the group headers and the placeholder; the cast
    // leaves only tiles, from top to bottom.
    if (auto* t = qobject_cast<PeerTile*>(w)) out.push_back(t);
  }
  return out;
}

// The id to highlight and show when the layout is wide. An explicit choice counts only while the
// feed still lists that device; otherwise the first online one is used, then the first of any
// kind. With an offline a followed by an online b and no choice made, the result is b. selectedId_
// itself is not cleared, so a device that comes back is selected again.
std::optional<std::string> PeersPage::effectiveSelectedId() const {
  if (selfSelected_) return std::nullopt;
  const PeerList& peers = feed_->peers();
  if (selectedId_ && std::any_of(peers.begin(), peers.end(), [this](const Peer& p) { return p->id == *selectedId_; })) {
    return selectedId_;
  }
  for (const Peer& p : peers) {
    if (p->online) return p->id;
  }
  if (!peers.empty()) return peers.front()->id;
  return std::nullopt;
}

void PeersPage::select(const std::string& id) {
  selectedId_ = id;
  selfSelected_ = false;
  Render();
}

void PeersPage::selectSelf() {
  // This device and a listed one are never selected together: each setter clears the other's
  // field.
  selfSelected_ = true;
  selectedId_.reset();
  Render();
}

// In the medium layout this brings the list back. In the wide one the detail pane falls back to
// the default device.
void PeersPage::clearSelection() {
  selfSelected_ = false;
  selectedId_.reset();
  Render();
}

void PeersPage::setOfflineExpanded(bool on) {
  offlineExpanded_ = on;
  Render();
}

void PeersPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Render();
}

void PeersPage::Render() {
  const int windowWidth = window() != nullptr ? window()->width() : width();
  const int available = width();
  // Either width can make the page wide, but only the window's can make it medium. A page of 500
  // in a window of 800 is wide, a window of 600 gives medium, and one of 519 is narrow.
  mode_ = windowWidth >= kWideFrom || available >= kWideFrom ? PeersLayout::wide
          : windowWidth >= kMediumFrom                       ? PeersLayout::medium
                                                             : PeersLayout::narrow;
  // Runs first because an error panel replaces everything else. The early return leaves tiles and
  // detail page as they were, only hidden, ready for when the error clears.
  RenderError();
  if (errorPanel_ != nullptr) {
    listPane_->hide();
    divider_->hide();
    if (detail_ != nullptr) detail_->hide();
    return;
  }
  // One tile a device: a device that comes twice (a share the engine and
  // the service both list) counts once, as it shows.
  PeerList online, offline;
  std::set<std::string> listed;
  for (const Peer& p : feed_->peers()) {
    // The query is tested before the id is noted, so a copy that does not match leaves room for a
    // later copy that does. The first matching copy decides whether the device goes into the
    // online or the offline group.
    if (!matchesQuery(*p, query_) || !listed.insert(p->id).second) continue;
    (p->online ? online : offline).push_back(p);
  }
  // These counts are taken after the search filter, so the numbers in the subtitle follow the
  // query.
  RenderHeader(static_cast<int>(online.size()), static_cast<int>(offline.size()));
  RenderList(online, offline);
  RenderDetail();
}

void PeersPage::RenderError() {
  const std::optional<std::string>& error = feed_->error();
  const bool running = Running();
  // While the tunnel runs, an error takes the place of the list even if records are left. With the
  // tunnel down it does so only when there are none, so known devices stay readable offline.
  const bool show = error && (running || feed_->peers().empty());
  const int attempt = feed_->retryAttempt();
  // Holds what the panel's content depends on, so an unchanged state keeps the existing panel and
  // its button. Error "x" with the tunnel down, attempt 2 and no load gives "x|0|2|0"; once
  // loading starts the last digit turns to 1 and the panel is built again.
  const std::string key = show ? *error + "|" + std::to_string(running) + "|" + std::to_string(attempt) + "|" +
                                     std::to_string(feed_->loading())
                               : std::string();
  if (key == errorKey_) return;
  errorKey_ = key;
  Retire(errorPanel_);
  errorPanel_ = nullptr;
  if (!show) {
    // Undoes the hiding done while the panel was up. RenderDetail runs later and may hide the pane
    // again in the medium layout.
    listPane_->show();
    return;
  }
  const l10n::AppLocalizations& t = c_.texts;
  ErrorPanelSpec spec{Q(*error), {}, {}, std::nullopt, t.errorTitleTimeout(), t.errorTitleUnknown()};
  if (running) {
    spec.buttonLabel = l10n::ToolkitLabelText(t.localeName(), l10n::ToolkitLabel::kRefresh, "Refresh");
    spec.retry = [this] { feed_->refresh({.clearPing = true}); };
  } else {
    spec.buttonLabel = t.peersRefreshFromServer();
    if (attempt >= 1 && attempt <= kMaxRetries) {
      spec.title = QString("Retry %1 / %2").arg(attempt).arg(kMaxRetries);
    }
    // No retry callback during a load, so a second attempt cannot be started from the panel on top
    // of the running one.
    if (!feed_->loading()) spec.retry = [this] { feed_->retryNow(); };
  }
  errorPanel_ = NewErrorPanel(spec, this);
  static_cast<QHBoxLayout*>(layout())->insertWidget(0, errorPanel_, 1);
}

void PeersPage::RenderHeader(int online, int offline) {
  const l10n::AppLocalizations& t = c_.texts;
  const bool running = Running();
  // This device is not among the feed's records and is added by hand, as online if the tunnel runs
  // and offline if not. With 2 online and 3 offline peers the text says 3 and 3 when running, 2
  // and 4 when stopped.
  subtitle_->setText(t.peersOnlineCount(online + (running ? 1 : 0), offline + (running ? 0 : 1)));
  refresh_->setToolTip(running ? l10n::ToolkitLabelText(t.localeName(), l10n::ToolkitLabel::kRefresh, "Refresh")
                               : t.peersRefreshFromServer());
  refresh_->setEnabled(!feed_->loading());
  const std::string exitId = c_.connection.effectiveExitNodeID();
  exitBanner_->setVisible(!exitId.empty());
  if (!exitId.empty()) {
    // The raw id stands in when the exit node is not in the feed or has no display name. The
    // search goes through all records, so the query does not affect the banner.
    std::string name = exitId;
    for (const Peer& p : feed_->peers()) {
      if (p->id == exitId && !p->displayName().empty()) name = p->displayName();
    }
    exitText_->setText(t.peersUsingExitNode(Q(name)));
  }
}

void PeersPage::RenderList(const PeerList& online, const PeerList& offline) {
  const l10n::AppLocalizations& t = c_.texts;
  const bool wide = mode_ == PeersLayout::wide;
  const std::optional<std::string> highlighted = wide ? effectiveSelectedId() : std::nullopt;
  const std::string exitId = c_.connection.effectiveExitNodeID();
  QWidget* inner = scroll_->widget();

  const std::optional<std::string>& custom = c_.prefs.customDeviceName();
  const QString selfName = Q(custom && !custom->empty() ? *custom : util::defaultDeviceName());
  const std::string& address = c_.connection.status().ipv4.empty() ? c_.prefs.cachedSelfInfo().ipv4
                                                                   : c_.connection.status().ipv4;
  static_cast<SelfRow*>(selfRow_)->Set(selfName, Q(address), Running(), selfSelected_);

  std::vector<QWidget*> order{selfRow_};
  std::map<std::string, PeerTile*> keep;
  const auto place = [&](const Peer& p) {
    // For a new id the lookup inserts a null pointer, and assigning through the reference fills
    // that same map entry.
    PeerTile*& tile = tiles_[p->id];
    if (tile == nullptr) {
      tile = new PeerTile(
          t, c_.now, [this](PeerAction a, const Peer& peer) { run(a, peer); }, [this](const Peer& peer) { Tap(peer); },
          inner);
    }
    const bool isExit = !p->isShared && !exitId.empty() && exitId == p->id;
    tile->Set({p, c_.pings.resultFor(p->id), c_.pings.isInflight(p->id), isExit,
               p->isShared ? std::nullopt : feed_->rateText(p->id), highlighted && *highlighted == p->id});
    keep[p->id] = tile;
    order.push_back(tile);
  };

  // The placeholder needs a query. Without one, an empty list shows just this device's row.
  if (online.empty() && offline.empty() && !query_.empty()) {
    order.push_back(noMatch_);
  } else {
    if (!online.empty()) {
      onlineHeader_->Set(t.peersOnline(), static_cast<int>(online.size()), true);
      order.push_back(onlineHeader_);
      for (const Peer& p : online) place(p);
    }
    if (!offline.empty()) {
      offlineHeader_->Set(t.peersOffline(), static_cast<int>(offline.size()), offlineExpanded_);
      order.push_back(offlineHeader_);
      // Tiles of a collapsed group are not placed, so the clean-up below hides them. They stay in
      // the map and are reused when the group opens.
      if (offlineExpanded_) {
        for (const Peer& p : offline) place(p);
      }
    }
  }
  for (auto it = tiles_.begin(); it != tiles_.end();) {
    if (!keep.count(it->first)) {
      const bool gone = std::none_of(feed_->peers().begin(), feed_->peers().end(),
                                     [&it](const Peer& p) { return p->id == it->first; });
      it->second->hide();
      // Deleted only when the feed no longer has the device; a tile that is merely filtered out is
      // kept. The deletion must be deferred, since listOrder_ may still hold this pointer and the
      // loop further down calls hide on it.
      if (gone) {
        it->second->deleteLater();
        it = tiles_.erase(it);
        continue;
      }
    }
    ++it;
  }
  if (order == listOrder_) return;
  // Placed again only when the order changed: a tile whose geometry stays
  // is not repainted.
  for (QWidget* w : listOrder_) {
    if (std::find(order.begin(), order.end(), w) == order.end()) w->hide();
  }
  while (listColumn_->count() > 0) delete listColumn_->takeAt(0);
  // Emptying the column deleted the layout items, not the widgets, which are still children of the
  // scrolled widget. The same objects go back in the new order, and the stretch, lost with the
  // items, is added again after them.
  for (QWidget* w : order) {
    listColumn_->addWidget(w);
    w->show();
  }
  listColumn_->addStretch(1);
  listOrder_ = std::move(order);
}

void PeersPage::RenderDetail() {
  std::string key;
  Peer peer;
  if (mode_ != PeersLayout::narrow) {
    if (selfSelected_) {
      key = kSelfKey;
    } else {
      // Wide always tries to fill the detail pane, so it takes the fallback device. Medium uses an
      // explicit choice only, or the list would be covered before the user picked anything.
      const std::optional<std::string> id = mode_ == PeersLayout::wide ? effectiveSelectedId() : selectedId_;
      for (const Peer& p : feed_->peers()) {
        if (id && p->id == *id) peer = p;
      }
      if (peer) key = peer->id;
    }
  }
  const bool medium = mode_ == PeersLayout::medium;
  // An empty key means no embedded page: a narrow layout, nothing selected, or a device that left
  // the feed. Going narrow keeps the selection fields, so widening the window builds the page for
  // the same device again.
  if (key != detailKey_) {
    Retire(detail_);
    detail_ = nullptr;
    detailKey_ = key;
    if (!key.empty()) {
      std::function<void()> back;
      if (medium) back = [this] { clearSelection(); };
      if (key == kSelfKey) {
        detail_ = new SelfDetailPage(c_, c_.connection.status(), true, back, this);
      } else {
        detail_ = new PeerDetailPage(c_, peer, c_.connection.effectiveExitNodeID(), true, back, this);
      }
      layout()->addWidget(detail_);
    }
  } else if (auto* page = qobject_cast<PeerDetailPage*>(detail_)) {
    // Same key, so the open page gets the fresh record instead of being replaced, and whatever
    // state it holds is kept.
    page->setInputs(peer, c_.connection.effectiveExitNodeID());
  } else if (auto* self = qobject_cast<SelfDetailPage*>(detail_)) {
    self->setStatus(c_.connection.status());
  }
  const bool showDetail = detail_ != nullptr;
  listPane_->setVisible(!(medium && showDetail));
  divider_->setVisible(mode_ == PeersLayout::wide);
  if (mode_ == PeersLayout::wide) {
    // A page 1000 wide gives the list 420. At 700 the share would be 294, so the minimum of 310
    // applies.
    listPane_->setFixedWidth(std::max(static_cast<int>(width() * 0.42), kListMinWidth));
  } else {
    // A fixed width sets both minimum and maximum, so both are released when leaving the wide
    // layout.
    listPane_->setMinimumWidth(0);
    listPane_->setMaximumWidth(QWIDGETSIZE_MAX);
  }
  // The page may have been hidden by an earlier error panel.
  if (detail_ != nullptr) detail_->show();
}

void PeersPage::Tap(const Peer& peer) {
  if (Selectable()) {
    select(peer->id);
  } else {
    OpenDetails(peer);
  }
}

void PeersPage::OpenDetails(const Peer& peer) {
  auto* stack = kit::FindScope<kit::PageStack>(this);
  // Checked before the poll is paused: without a stack no page could close again and resume it.
  if (stack == nullptr) return;
  feed_->pausePoll();
  // The continuation is tied to the feed, which the destructor deletes, so it does not run on a
  // destroyed page. On return it starts the poll again and refreshes at once, as the records may
  // have aged meanwhile.
  stack->Push(new PeerDetailPage(c_, peer, c_.connection.effectiveExitNodeID(), false))
      .Then(feed_, [this](const Result<QVariant>&) {
        feed_->armPoll();
        feed_->refresh({.clearPing = true});
      });
}

void PeersPage::OpenSelfDetail() {
  if (Selectable()) {
    selectSelf();
    return;
  }
  if (auto* stack = kit::FindScope<kit::PageStack>(this)) {
    stack->Push(new SelfDetailPage(c_, c_.connection.status(), false));
  }
}

void PeersPage::run(PeerAction action, const Peer& peer) {
  switch (action) {
    case PeerAction::ssh: c_.windows.openTerminal(*peer); break;
    case PeerAction::browseFiles: c_.windows.openFileBrowser(*peer); break;
    case PeerAction::remoteDesktop:
      if (const auto kind = remote_desktop::remoteDesktopFor(*peer)) c_.remoteDesktop.launch(this, *kind, *peer);
      break;
    case PeerAction::remoteDesktopRdp: c_.remoteDesktop.launchRdpWithGuide(this, *peer); break;
    case PeerAction::wake: wakeOfflinePeer(this, c_, *peer); break;
    case PeerAction::ping:
      if (!peer->primaryAddress().empty()) c_.pings.ping(peer->id, peer->primaryAddress());
      break;
    case PeerAction::copyIP: copyWithNotice(this, Q(peer->primaryAddress())); break;
    case PeerAction::copyDnsName: copyWithNotice(this, Q(peer->fqdn)); break;
    case PeerAction::exitNode:
      // Works as a toggle: choosing the device that is already the exit node passes null, which
      // clears it.
      selectExitNode(c_.connection.effectiveExitNodeID() == peer->id ? nullptr : peer);
      break;
    case PeerAction::remove: deletePeer(peer); break;
  }
}

Pending<Unit> PeersPage::selectExitNode(const Peer& peer) {
  // A shared device is refused quietly, with an already finished result and no notice.
  if (peer && peer->isShared) return Pending<Unit>::Ready(Unit());
  const l10n::AppLocalizations& t = c_.texts;
  std::optional<std::string> target;
  if (peer) target = peer->id;
  return c_.connection.setExitNode(target).Then(
      this, [this, peer, &t](const Result<std::optional<bridge::BridgeError>>& r) {
        // Failure comes on two levels: the call itself can fail, or it succeeds and carries a
        // bridge error. Only an ok result with no error inside counts as done. The advertise
        // conflict gets its own text, and the other cases show the message they came with.
        if (r.ok() && !r->has_value()) {
          kit::showInfoSnackBar(this, peer ? t.exitNodeSet(Q(peer->hostname)) : t.exitNodeCleared());
        } else if (r.ok() && peer && (*r)->errorCode == "exit_node_use_conflicts_advertise") {
          kit::showErrorSnackBar(this, t.exitNodeUseConflictsAdvertise(Q(peer->hostname)));
        } else {
          kit::showErrorSnackBar(this, Q(r.ok() ? (*r)->error : r.error().Message()));
        }
        // Refreshes after a failure as well, so the list shows the state that really applies.
        feed_->refresh({.clearPing = true});
      });
}

Pending<Unit> PeersPage::deletePeer(const Peer& peer) {
  // Only own devices with a numeric node id can be removed, because that id is what the request or
  // the queue needs. Others end here before any dialog appears.
  if (peer->isShared || !hasNumericNodeId(*peer)) return Pending<Unit>::Ready(Unit());
  const l10n::AppLocalizations& t = c_.texts;
  const kit::ConfirmSpec ask{t.removePeerDialogTitle(Q(peer->hostname)), t.removePeerDialogBody(), t.actionRemove(),
                             true};
  return kit::ConfirmDialog::Ask(this, ask).Then(this, [this, peer](const Result<bool>& yes) -> Pending<Unit> {
    if (!yes.ok() || !*yes) return Pending<Unit>::Ready(Unit());
    // Read after the user has confirmed, since the tunnel may have changed while the dialog was
    // open. The captured value then decides both the route and whether undo is offered.
    const bool running = Running();
    // Two ids are in play: this one names the node to the service and in the pending queue, while
    // peer->id is the key for the feed's list.
    const std::string id = peer->corvheadNodeId;
    c_.log.Info("deletePeer: " + peer->hostname + " (id=" + id + ", tunnel=" + (running ? "true" : "false") + ")");
    Pending<bool> removed = running ? c_.service.deleteMyNode(id).Then(this, [this, id](const Result<Unit>& r) {
      if (r.ok()) {
        c_.log.Info("deletePeer: control-plane DELETE succeeded for " + id);
        return true;
      }
      const auto* api = halvern::As<services::ApiException>(r.error());
      const std::string why = api != nullptr ? api->message : r.error().Message();
      c_.log.Warning("deletePeer: velmora-api DELETE failed for " + id + ": " + why);
      kit::showInfoSnackBar(this, Q(why));
      // False stops the next step, so after a failed request the device stays in the list and the
      // user sees only the reason.
      return false;
    })
                                    : c_.prefs.addPendingDelete(id).Then(this, [](const Result<Unit>&) { return true; });
    if (running) c_.log.Info("deletePeer: sending DELETE to velmora-api for node " + id);
    if (!running) c_.log.Info("deletePeer: tunnel offline, enqueuing " + id + " for deletion on reconnect");
    return removed.Then(this, [this, peer, running, id](const Result<bool>& done) {
      if (!done.ok() || !*done) return;
      // Takes the device off the list right away, without waiting for the next refresh.
      feed_->removeShown(peer->id);
      std::optional<kit::NoticeAction> undo;
      // Undo exists only for a queued deletion, which is taken back by dropping its id from the
      // queue. With the tunnel running the request has already succeeded by now.
      if (!running) {
        // The notice may outlive the page.
        undo = kit::NoticeAction{c_.texts.peerRemovedUndo(), [page = QPointer<PeersPage>(this), peer, id] {
                                   // The pointer turns null when the page is destroyed, so a late
                                   // click does nothing and the queued deletion stays in place.
                                   if (page.isNull()) return;
                                   page->c_.log.Info("deletePeer: undo remove for " + peer->hostname);
                                   page->feed_->appendShown(peer);
                                   page->c_.prefs.removePendingDelete(id);
                                 }};
      }
      kit::showInfoSnackBar(this, c_.texts.peerRemoved(), undo);
    });
  });
}

}  // namespace velmora::devices
