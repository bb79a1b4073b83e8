/*
 * Runs the messages page: it listens to the tunnel and the message store, fetches waiting files
 * and peers, and rebuilds its content from that state. Rebuild() picks the layout and swaps the
 * content, so members are changed first and Rebuild() is called after. Timelines get copies of the
 * state and callbacks from InputsFor(), which must be renewed when the state changes. Engine
 * replies and dialog answers arrive later in callbacks, with loading_, accepting_ and last_seq_
 * recording what is under way or already fetched. The empty peer id stands for the unknown sender
 * throughout.
 */
#include "app/ui/messages/chat_page.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <utility>

#include "app/l10n/app_localizations.h"
#include "app/state/message_sender.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/icons.h"
#include "app/ui/kit/info_placeholder.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/page_header.h"
#include "app/ui/kit/page_stack.h"
#include "app/ui/kit/relative_time.h"

namespace velmora::messages {
namespace {

using bridge::CorvdropIncoming;
using bridge::PeerInfo;
using state::FileMessage;

// The leading FF is full opacity. The style sheet gets the colour through QColor::name(), which
// gives only the red, green and blue parts.
constexpr QRgb kBadgeRed = 0xFFDC2626;

// One tappable strip of the conversation list.
class ConversationRow final : public QFrame {
 public:
  // The tap is a plain callback, so the class needs no signal of its own. It must not be empty, as
  // it is called unchecked.
  explicit ConversationRow(std::function<void()> onTap) : on_tap_(std::move(onTap)) { setCursor(Qt::PointingHandCursor); }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // A release outside the row cancels the tap. The callback may rebuild the page and discard
    // this very row; it lives until the event is done because old content goes through
    // deleteLater().
    if (event->button() == Qt::LeftButton && rect().contains(event->pos())) on_tap_();
  }

 private:
  std::function<void()> on_tap_;
};

// What one row shows. An empty time leaves its label out and a count of 0 leaves the badge out; an
// empty peerId is the unknown sender's row.
struct RowSpec {
  std::string peerId;
  kit::Icon avatar;
  QString title;
  QString time;
  QString preview;
  int count = 0;
};

// Builds a row without a parent; the layout the caller adds it to takes it over. The spec is only
// read here, while onTap is moved into the row and lives as long as it does.
QWidget* NewRow(const RowSpec& spec, bool chevron, bool highlighted, std::function<void()> onTap) {
  const kit::ThemeRoles& roles = kit::CurrentRoles();
  auto* row = new ConversationRow(std::move(onTap));
  row->setObjectName(QString::fromStdString("chat-row-" + spec.peerId));
  row->setProperty("highlighted", highlighted);
  // The selector names this one row, so the background is not inherited as a rule by the labels
  // inside it.
  row->setStyleSheet(QString("#%1 { background: %2; }")
                         .arg(row->objectName(), highlighted ? Rgba(roles.primary, 0.10) : QString("transparent")));
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(12, 10, 12, 10);
  line->setSpacing(12);
  auto* avatar = new QLabel;
  avatar->setFixedSize(40, 40);
  avatar->setAlignment(Qt::AlignCenter);
  avatar->setPixmap(kit::IconPixmap(spec.avatar, QColor(roles.primary), 22));
  avatar->setStyleSheet(QString("background: %1; border-radius: 20px;").arg(Rgba(roles.primary, 0.12)));
  line->addWidget(avatar);
  auto* text = new QVBoxLayout;
  text->setSpacing(2);
  auto* top = new QHBoxLayout;
  auto* title = new QLabel(spec.title);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  // Ignored lets a long title be squeezed below its natural width. Without it the title would
  // widen the row past the list, which has no horizontal scroll bar. The preview below is treated
  // the same way.
  title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  top->addWidget(title, 1);
  if (!spec.time.isEmpty()) {
    auto* time = new QLabel(spec.time);
    QFont small = time->font();
    small.setPixelSize(11);
    time->setFont(small);
    time->setProperty(kit::kColorProperty, kit::kOnSurfaceVariant);
    top->addWidget(time);
  }
  text->addLayout(top);
  auto* preview = new QLabel(spec.preview);
  preview->setObjectName("chat-preview");
  preview->setProperty(kit::kColorProperty, kit::kOnSurfaceVariant);
  preview->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  text->addWidget(preview);
  line->addLayout(text, 1);
  if (spec.count > 0) {
    auto* badge = new QLabel(QString::number(spec.count));
    badge->setObjectName("chat-row-badge");
    badge->setAlignment(Qt::AlignCenter);
    // Only the minimum width is set, so a single digit makes a round badge and longer numbers
    // widen it.
    badge->setMinimumWidth(20);
    badge->setFixedHeight(20);
    badge->setStyleSheet(QString("background: %1; color: white; font-weight: bold; border-radius: 10px; padding: 1px 6px;")
                             .arg(QColor(kBadgeRed).name()));
    line->addWidget(badge, 0, Qt::AlignVCenter);
  }
  if (chevron) line->addWidget(kit::NewIconLabel(kit::Icon::kChevronRight, 20, kit::kOnSurfaceVariant));
  return row;
}

// The new-message chooser: answers a peer id, kBroadcastChoice, or none.
util::Pending<std::optional<std::string>> ChooseRecipient(QWidget* parent, const std::vector<PeerInfo>& candidates) {
  const l10n::AppLocalizations& t = TextsOf(parent);
  const kit::ThemeRoles& roles = kit::CurrentRoles();
  auto* dialog = new QDialog(parent);
  dialog->setObjectName("chat-new-message");
  // Accepting or dismissing the dialog deletes it, and that deletion is what gives the empty
  // answer further down. Without the attribute a dismissed dialog would leave the caller waiting.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(t.chatNewMessage());
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(kit::NewTextLabel(t.chatNewMessage(), dialog->font(), kit::kOnSurface));
  util::Completer<std::optional<std::string>> done;
  // This lambda captures by reference because it is called only within this function. The click
  // handler inside runs after the function has returned, so it takes copies.
  const auto option = [&](kit::Icon icon, const QString& label, std::string value) {
    auto* button = new QPushButton(kit::MakeIcon(icon, QColor(roles.primary), 20), label);
    button->setObjectName(QString::fromStdString("chooser-" + value));
    button->setProperty(kit::kKindProperty, "text");
    button->setStyleSheet("text-align: left;");
    QObject::connect(button, &QPushButton::clicked, dialog, [dialog, done, value] {
      // The answer is given before accept(), because closing leads to the destroyed handler, which
      // answers with none.
      done(std::optional<std::string>(value));
      dialog->accept();
    });
    column->addWidget(button);
  };
  // A broadcast is offered from two candidates on; with one it would be the same as writing to
  // that peer.
  if (candidates.size() >= 2) option(kit::Icon::kCampaign, t.chatBroadcast(), kBroadcastChoice);
  for (const PeerInfo& p : candidates) option(kit::Icon::kPerson, QString::fromStdString(ChooserLabel(p)), p.id);
  // Covers each way of leaving without a choice, such as Escape, the close button or the parent
  // going away.
  QObject::connect(dialog, &QObject::destroyed, [done] { done(std::optional<std::string>()); });
  // open() returns at once and does not block, so the result is handed back as pending.
  dialog->open();
  return done.pending();
}

// The broadcast's text, or none when cancelled.
util::Pending<std::optional<QString>> AskBroadcastText(QWidget* parent) {
  const l10n::AppLocalizations& t = TextsOf(parent);
  auto* dialog = new QDialog(parent);
  dialog->setObjectName("chat-broadcast");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(t.chatBroadcast());
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(kit::NewTextLabel(t.chatBroadcast(), dialog->font(), kit::kOnSurface));
  auto* field = new QPlainTextEdit;
  field->setObjectName("chat-broadcast-text");
  field->setPlaceholderText(t.chatInputHint());
  // Room for four lines of text, plus 18 pixels for the frame and margins.
  field->setFixedHeight(field->fontMetrics().lineSpacing() * 4 + 18);
  column->addWidget(field);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new QPushButton(t.actionCancel());
  cancel->setProperty(kit::kKindProperty, "text");
  auto* send = new QPushButton(t.chatSend());
  send->setObjectName("chat-broadcast-send");
  send->setProperty(kit::kKindProperty, "filled");
  buttons->addWidget(cancel);
  buttons->addWidget(send);
  column->addLayout(buttons);
  util::Completer<std::optional<QString>> done;
  // reject() closes the dialog and so deletes it; the destroyed handler below then gives the empty
  // answer.
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(send, &QPushButton::clicked, dialog, [dialog, field, done] {
    // The text is handed over as typed, before the dialog and its field go away. Broadcast() trims
    // it and stops if nothing is left.
    done(std::optional<QString>(field->toPlainText()));
    dialog->accept();
  });
  QObject::connect(dialog, &QObject::destroyed, [done] { done(std::optional<QString>()); });
  field->setFocus();
  dialog->open();
  return done.pending();
}

}  // namespace

CorvdropPage::CorvdropPage(ChatPageDeps deps, QWidget* parent) : QWidget(parent), d_(std::move(deps)) {
  setObjectName("corvdrop-page");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // main_ is the page at the bottom of the stack. Rebuild() swaps the content inside its layout,
  // so a conversation pushed on top is not disturbed.
  main_ = new QWidget;
  auto* main_layout = new QVBoxLayout(main_);
  main_layout->setContentsMargins(0, 0, 0, 0);
  stack_ = new kit::PageStack(main_);
  layout->addWidget(stack_);

  // The peers cleared in earlier runs, each id kept once even if the stored list repeats it. The
  // strings are moved out of the local copy.
  if (std::optional<std::vector<std::string>> stored = d_.store.prefs()->GetStringList(kClearedPeersKey)) {
    for (std::string& id : *stored) {
      if (std::find(cleared_.begin(), cleared_.end(), id) == cleared_.end()) cleared_.push_back(std::move(id));
    }
  }
  tunnel_listener_ = d_.tunnel.AddListener([this] { MaybeRefresh(false); });
  store_listener_ = d_.store.AddListener([this] { OnMessages(); });
  // Forced, because no event number has been seen yet. This may return without building anything,
  // so the Rebuild() below is needed to give the page its first content before a reply arrives.
  MaybeRefresh(true);
  if (d_.markIncomingSeen) d_.markIncomingSeen();
  Rebuild();
}

CorvdropPage::~CorvdropPage() {
  // Both listeners hold this page's pointer and would be called on a destroyed page if they stayed
  // registered.
  d_.tunnel.RemoveListener(tunnel_listener_);
  d_.store.RemoveListener(store_listener_);
}

ChatServices CorvdropPage::Services() const {
  return {d_.tunnel, d_.halvern, d_.store, d_.dialogs, d_.documentsDir};
}

std::vector<CorvdropIncoming> CorvdropPage::visibleWaiting() const {
  // An empty id among the cleared ones means the unknown sender's conversation was cleared, which
  // hides the waiting files until OnMessages() takes the id out again.
  if (std::find(cleared_.begin(), cleared_.end(), std::string()) != cleared_.end()) return {};
  return UndescribedFiles(waiting_, d_.store.all());
}

void CorvdropPage::MaybeRefresh(bool force) {
  const bridge::TunnelStatus& status = d_.tunnel.status();
  if (status.state != bridge::TunnelState::running) {
    // Noted before the members are reset, so a stopped tunnel causes one rebuild and not one for
    // each further status change.
    const bool shown = !waiting_.empty() || error_;
    // Forgets the last event number, so the first status after a restart is fetched even if the
    // numbering has not moved.
    last_seq_ = -1;
    if (!shown) return;
    waiting_.clear();
    error_.reset();
    Rebuild();
    return;
  }
  // Status changes that bring no new event number are ignored. last_seq_ is set only after a
  // successful fetch, so a failed one is tried again at the next status change.
  if (force || status.eventSeq != last_seq_) refresh(status.eventSeq, false);
}

void CorvdropPage::refresh(std::optional<int64_t> seq, bool showLoading) {
  // Nothing can be fetched without a running tunnel, and a fetch that shows its loading state
  // holds off others until it ends. Each path through the reply must therefore reset loading_.
  if (d_.tunnel.status().state != bridge::TunnelState::running || loading_) return;
  if (showLoading) {
    loading_ = true;
    Rebuild();
  }
  d_.halvern.corvdropIncoming(this, [this, seq](halvern::Result<std::vector<CorvdropIncoming>> files) {
    if (!files.ok()) {
      // The old waiting files and peers stay in their members; the error is shown in their place
      // until a later fetch succeeds.
      error_ = files.error().Message();
      loading_ = false;
      Rebuild();
      return;
    }
    PeersWithShared([this, seq, files = *std::move(files)](halvern::Result<std::vector<PeerInfo>> peers) {
      // Files and peers are put in place together, so a rebuild does not pair new files with an
      // older peer list.
      waiting_ = files;
      // If the peers could not be read, the previous map stays and titles keep their names.
      if (peers.ok()) {
        PeerMap next;
        for (const PeerInfo& p : *peers) {
          // Peers without an id are skipped, since the empty id means the unknown sender. For a
          // repeated id emplace() keeps the first record.
          if (!p.id.empty()) next.emplace(p.id, p);
        }
        peers_ = std::move(next);
      }
      error_.reset();
      // A refresh asked for by the user carries no event number and leaves the last one as it was.
      if (seq) last_seq_ = *seq;
      loading_ = false;
      Rebuild();
      // The files just fetched are on screen now, so they count as seen, as they did when the page
      // opened.
      if (d_.markIncomingSeen) d_.markIncomingSeen();
    });
  });
}

// A cleared peer with a stored conversation is no longer cleared, so its id is taken out. The size
// comparison avoids writing the preferences on each message when nothing was removed.
void CorvdropPage::OnMessages() {
  const size_t before = cleared_.size();
  for (const state::ConversationSummary& c : d_.store.conversations()) {
    std::erase(cleared_, c.peerId);
  }
  if (cleared_.size() != before) PersistCleared();
  Rebuild();
}

void CorvdropPage::PersistCleared() { d_.store.prefs()->Set(kClearedPeersKey, cleared_); }

void CorvdropPage::ClearUnknownPeer() {
  // The empty id is added at most once, however often the conversation is cleared.
  if (std::find(cleared_.begin(), cleared_.end(), std::string()) == cleared_.end()) cleared_.push_back("");
  PersistCleared();
  Rebuild();
}

ChatLayout CorvdropPage::CurrentLayout() const {
  // Computed afresh from the current widths, while layout_ holds what was last built;
  // resizeEvent() compares the two.
  return LayoutFor(window()->width(), width(), selected_.has_value());
}

void CorvdropPage::DropTimeline() {
  // Later: the timeline may be running the click that led here.
  if (timeline_) timeline_->deleteLater();
  // Cleared at once, although the widget itself goes later, so the next TimelineFor() creates a
  // new one.
  timeline_ = nullptr;
}

// The conversation next to or in place of the list. In the wide layout something is shown even
// without a selection: the first stored conversation, else the unknown sender if files are
// waiting. The narrow layout shows none, which differs from an empty id.
std::optional<std::string> CorvdropPage::shownPeerId() const {
  if (layout_ == ChatLayout::kMiddle) return selected_;
  if (layout_ != ChatLayout::kWide) return std::nullopt;
  if (selected_) return selected_;
  const std::vector<state::ConversationSummary> conversations = d_.store.conversations();
  if (!conversations.empty()) return conversations.front().peerId;
  if (!visibleWaiting().empty()) return std::string();
  return std::nullopt;
}

void CorvdropPage::openConversation(const std::string& peerId) {
  // From this width on, setting the selection is enough for Rebuild() to show the conversation.
  // Below it a selection would not change the layout, so the conversation is pushed as a page of
  // its own.
  if (window()->width() >= kMiddleWidth) {
    selected_ = peerId;
    Rebuild();
    return;
  }
  auto* pushed = new ChatTimeline(Services(), peerId, this);
  pushed_ = pushed;
  // The inputs are set before the push, so the page already has its peers and files when it
  // appears. Going back pops it off the stack.
  pushed->setInputs(InputsFor(peerId, [this] { stack_->Pop(); }));
  stack_->Push(pushed);
}

// Copies the current state for one timeline. The copies do not follow later changes, which is why
// Rebuild() sets the inputs again for the timelines on show.
TimelineInputs CorvdropPage::InputsFor(const std::string& peerId, std::function<void()> back) {
  TimelineInputs in;
  in.peers = peers_;
  in.waiting = waiting_;
  in.accepting = accepting_;
  in.loading = loading_;
  in.accept = [this](const FileMessage& entry) { accept(entry); };
  in.refresh = [this] { refresh(std::nullopt, true); };
  in.back = std::move(back);
  // Only the unknown sender's timeline can be cleared this way; for others the callback stays
  // empty.
  if (peerId.empty()) in.clearUnknown = [this] { ClearUnknownPeer(); };
  return in;
}

ChatTimeline* CorvdropPage::TimelineFor(const std::string& peerId) {
  // A timeline belongs to one peer for good. The same peer gets the existing widget back, another
  // peer gets a new one.
  if (timeline_ == nullptr || timeline_->peerId() != peerId) {
    DropTimeline();
    timeline_ = new ChatTimeline(Services(), peerId, this);
  }
  return timeline_;
}

QWidget* CorvdropPage::NewListHeader(bool wide) {
  const l10n::AppLocalizations& t = TextsOf(this);
  QPushButton* add = kit::NewIconButton(kit::Icon::kAdd, 22);
  add->setObjectName("chat-new");
  add->setToolTip(t.chatNewMessage());
  connect(add, &QPushButton::clicked, this, [this] { startNewConversation(); });
  auto* retention = new RetentionMenu(d_.store, d_.documentsDir, this);
  if (wide) {
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(16, 12, 8, 8);
    QLabel* title = kit::NewTextLabel(t.navFiles(), header->font(), kit::kOnSurface);
    QFont f = title->font();
    f.setPixelSize(18);
    f.setBold(true);
    title->setFont(f);
    row->addWidget(title, 1);
    row->addWidget(add);
    row->addWidget(retention);
    return header;
  }
  const int count = static_cast<int>(d_.store.conversations().size()) + (visibleWaiting().empty() ? 0 : 1);
  return new kit::PageHeader({t.navFiles(), t.chatConversationsCount(count), {add, retention}});
}

// Builds the scrolling list from the store and the waiting files as they are now. No highlight is
// given in the narrow layout, where no conversation is shown beside the list.
QWidget* CorvdropPage::NewList(bool chevrons, const std::optional<std::string>& highlighted) {
  const l10n::AppLocalizations& t = TextsOf(this);
  const std::vector<state::ConversationSummary> conversations = d_.store.conversations();
  const std::vector<CorvdropIncoming> visible = visibleWaiting();
  auto* scroll = new QScrollArea;
  scroll->setObjectName("chat-list");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Makes the tap callback for one row. The id is copied because the callback outlives this
  // function, and the layout is read at the tap. With two panes a tap only moves the selection;
  // otherwise openConversation() decides between filling the page and pushing one.
  const auto tap = [this](const std::string& id) {
    return [this, id] {
      if (layout_ == ChatLayout::kWide) {
        selected_ = id;
        Rebuild();
      } else {
        openConversation(id);
      }
    };
  };
  // The unknown sender gets a single row. If it has a stored conversation, that row carries the
  // count of waiting files; the extra row is added only when there is none.
  const bool stored_unknown = std::any_of(conversations.begin(), conversations.end(),
                                          [](const state::ConversationSummary& c) { return c.peerId.empty(); });
  int rows = 0;
  if (!visible.empty() && !stored_unknown) {
    RowSpec spec{"", kit::Icon::kHelp, t.chatUnknownSender(), QString(),
                 t.chatPendingFiles(static_cast<int>(visible.size())), static_cast<int>(visible.size())};
    column->addWidget(NewRow(spec, chevrons, highlighted && highlighted->empty(), tap("")));
    ++rows;
  }
  for (const state::ConversationSummary& c : conversations) {
    const auto peer = peers_.find(c.peerId);
    RowSpec spec;
    spec.peerId = c.peerId;
    // A peer that has left the map has no known system and gets the general device icon.
    spec.avatar = c.peerId.empty() ? kit::Icon::kHelp : osAvatarIcon(peer != peers_.end() ? peer->second.os : "");
    const std::string label = d_.store.peerLabelFor(c.peerId);
    // The host name wins if the peer is in the map. Failing that comes the store's label, then the
    // label kept with the last message, then the id.
    spec.title = peerTitle(c.peerId, peers_, label.empty() ? c.lastMessage.peerLabel : label, t);
    // Measured against the store's clock, so the age and the message's timestamp come from the
    // same source.
    spec.time = kit::formatRelative(c.lastMessage.ts, t, d_.store.now());
    spec.preview = PreviewFor(c.lastMessage, t);
    spec.count = c.peerId.empty() ? static_cast<int>(visible.size()) : 0;
    column->addWidget(NewRow(spec, chevrons, highlighted && *highlighted == c.peerId, tap(c.peerId)));
    ++rows;
  }
  if (rows == 0) {
    auto* none = new QLabel(t.chatNoConversations());
    none->setObjectName("chat-no-conversations");
    none->setAlignment(Qt::AlignCenter);
    none->setProperty(kit::kColorProperty, kit::kOnSurfaceVariant);
    // The stretch centres the text in the empty list; with rows present, the stretch goes below
    // them and keeps them at the top.
    column->addWidget(none, 1);
  } else {
    column->addStretch(1);
  }
  scroll->setWidget(content);
  return scroll;
}

QWidget* CorvdropPage::NewWidePanes() {
  const l10n::AppLocalizations& t = TextsOf(this);
  auto* panes = new QWidget;
  auto* row = new QHBoxLayout(panes);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // Read once, so the highlighted row and the timeline on the right are for the same peer.
  const std::optional<std::string> shown = shownPeerId();
  auto* left = new QWidget;
  left->setObjectName("chat-left-pane");
  // 45 percent of the page, at most 300 pixels: a page of 600 gives 270, while 735 would give 330
  // and is held to 300.
  left->setFixedWidth(std::min(static_cast<int>(0.45 * width()), 300));
  auto* left_column = new QVBoxLayout(left);
  left_column->setContentsMargins(0, 0, 0, 0);
  left_column->addWidget(NewListHeader(true));
  left_column->addWidget(NewList(false, shown), 1);
  row->addWidget(left);
  auto* divider = new QFrame;
  divider->setFixedWidth(1);
  divider->setStyleSheet(QString("background: %1;").arg(QColor(kit::CurrentRoles().outlineVariant).name()));
  row->addWidget(divider);
  if (!shown) {
    // With nothing to show, a timeline left from an earlier build must not linger behind the
    // placeholder.
    DropTimeline();
    auto* empty = new QWidget;
    empty->setObjectName("chat-right-empty");
    auto* column = new QVBoxLayout(empty);
    column->addWidget(new kit::InfoPlaceholder(kit::Icon::kForum, t.corvdropEmpty(), t.corvdropEmptyHint()), 1);
    auto* add = new QPushButton(kit::MakeIcon(kit::Icon::kAdd, QColor(kit::CurrentRoles().onPrimary), 18),
                                t.chatNewMessage());
    add->setProperty(kit::kKindProperty, "filled");
    connect(add, &QPushButton::clicked, this, [this] { startNewConversation(); });
    column->addWidget(add, 0, Qt::AlignHCenter);
    column->addStretch(1);
    row->addWidget(empty, 1);
    return panes;
  }
  ChatTimeline* timeline = TimelineFor(*shown);
  // No way back is given, since the list stays visible beside the conversation.
  timeline->setInputs(InputsFor(*shown, {}));
  row->addWidget(timeline, 1);
  return panes;
}

QWidget* CorvdropPage::NewNarrow() {
  const l10n::AppLocalizations& t = TextsOf(this);
  // This layout shows the list alone. A conversation opened from it is a separate page on the
  // stack, held in pushed_ and not in timeline_.
  DropTimeline();
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  // Waiting files alone are enough for a list, as they get the unknown sender's row. Only with
  // neither is the placeholder shown.
  if (!d_.store.conversations().empty() || !visibleWaiting().empty()) {
    column->addWidget(NewListHeader(false));
    column->addWidget(NewList(true, std::nullopt), 1);
    return page;
  }
  column->addWidget(new kit::PageHeader({t.navFiles(), t.corvdropNothingPending(), {}}));
  column->addWidget(new kit::InfoPlaceholder(kit::Icon::kInbox, t.corvdropEmpty(), t.corvdropEmptyHint()), 1);
  auto* add = new QPushButton(kit::MakeIcon(kit::Icon::kAdd, QColor(kit::CurrentRoles().onPrimary), 18),
                              t.chatNewMessage(), page);
  add->setObjectName("chat-new-fab");
  add->setProperty(kit::kKindProperty, "filled");
  connect(add, &QPushButton::clicked, this, [this] { startNewConversation(); });
  auto* fab_row = new QHBoxLayout;
  fab_row->setContentsMargins(0, 0, 20, 24);
  fab_row->addStretch(1);
  fab_row->addWidget(add);
  column->addLayout(fab_row);
  return page;
}

void CorvdropPage::Rebuild() {
  // Set before anything is built, because shownPeerId() and the row taps read layout_ and not the
  // current widths.
  layout_ = CurrentLayout();
  // The timeline outlives the content it stands in, under this page's texts.
  if (timeline_) timeline_->setParent(this);
  if (content_ != nullptr) {
    content_->hide();
    content_->deleteLater();
  }
  // An error takes the whole page in each layout, so it is tested first. The next successful
  // fetch, or the tunnel stopping, resets it.
  if (error_) {
    DropTimeline();
    content_ = new kit::InfoPlaceholder(kit::Icon::kError, QString::fromStdString(*error_));
    content_->setObjectName("chat-error");
  } else if (layout_ == ChatLayout::kWide) {
    content_ = NewWidePanes();
  } else if (layout_ == ChatLayout::kMiddle) {
    ChatTimeline* timeline = TimelineFor(*selected_);
    timeline->setInputs(InputsFor(*selected_, [this] {
      selected_.reset();
      Rebuild();
    }));
    content_ = timeline;
  } else {
    content_ = NewNarrow();
  }
  main_->layout()->addWidget(content_);
  content_->show();
  // A pushed conversation lies outside content_ and would keep its old files and peers without
  // this.
  if (pushed_) pushed_->setInputs(InputsFor(pushed_->peerId(), [this] { stack_->Pop(); }));
}

void CorvdropPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Runs for each step of a resize, so the page is rebuilt only when a width limit was crossed.
  if (CurrentLayout() != layout_) Rebuild();
}

void CorvdropPage::PeersWithShared(std::function<void(halvern::Result<std::vector<PeerInfo>>)> done) {
  d_.halvern.peers(this, [this, done](halvern::Result<std::vector<PeerInfo>> engine) {
    // Without the engine's list there is nothing to add to, so its error is passed on. Without an
    // account listing the engine's peers are the whole answer.
    if (!engine.ok() || !d_.accountDevices) return done(std::move(engine));
    // The lambda is mutable because it extends its own copy of the engine's list. If the account
    // listing fails, that list is passed on as it is, so the failure does not cost the caller the
    // known peers.
    d_.accountDevices().Then(this, [engine = *std::move(engine), done](
                                       const halvern::Result<std::vector<PeerInfo>>& listed) mutable {
      if (listed.ok()) {
        for (const PeerInfo& d : *listed) {
          // The engine's record wins over the account's for the same id. Devices appended earlier
          // in this loop are searched too, so a device listed twice is added once.
          const bool known = std::any_of(engine.begin(), engine.end(), [&](const PeerInfo& e) { return e.id == d.id; });
          if (d.isShared && !d.id.empty() && !known) engine.push_back(d);
        }
      }
      done(std::move(engine));
    });
  });
}

void CorvdropPage::startNewConversation() {
  PeersWithShared([this](halvern::Result<std::vector<PeerInfo>> peers) {
    std::vector<PeerInfo> candidates;
    if (peers.ok()) {
      for (const PeerInfo& p : *peers) {
        // Only peers that are online and have an id can be chosen: the id is what the chooser
        // answers and what the conversation is opened under.
        if (p.online && !p.id.empty()) candidates.push_back(p);
      }
    }
    // A failed peer request also ends here, as it leaves the list empty.
    if (candidates.empty()) return kit::showInfoSnackBar(this, TextsOf(this).chatNoOnlinePeers());
    ChooseRecipient(this, candidates).Then(this, [this, candidates](halvern::Result<std::optional<std::string>> chosen) {
      // A dismissed chooser answers with no value, and nothing happens.
      if (!chosen.ok() || !*chosen) return;
      // Compared before the answer is used as a peer id. The broadcast goes to the same candidates
      // the chooser listed, not to a newer list.
      if (**chosen == kBroadcastChoice) return Broadcast(candidates);
      openConversation(**chosen);
    });
  });
}

void CorvdropPage::Broadcast(std::vector<PeerInfo> candidates) {
  AskBroadcastText(this).Then(this, [this, candidates](halvern::Result<std::optional<QString>> text) {
    if (!text.ok() || !*text) return;
    const QString trimmed = (*text)->trimmed();
    // A text of blanks only is treated like a cancelled dialog: nothing is sent and no notice
    // appears.
    if (trimmed.isEmpty()) return;
    std::vector<state::BroadcastTarget> targets;
    for (const PeerInfo& p : candidates) {
      targets.push_back({p.ipv4.empty() ? p.ipv6 : p.ipv4, p.id, ChooserLabel(p), true});
    }
    state::broadcastText(d_.halvern, d_.store, std::move(targets), trimmed.toStdString())
        .Then(this, [this](halvern::Result<std::vector<FileMessage>> records) {
          // Only the devices that took the text count; the rest wait for
          // the resend.
          int delivered = 0;
          if (records.ok()) {
            for (const FileMessage& r : *records) delivered += r.status == state::MessageStatus::sent ? 1 : 0;
          }
          // Also shown when the whole call failed, with a count of 0.
          kit::showInfoSnackBar(this, TextsOf(this).chatBroadcastSent(delivered));
        });
  });
}

void CorvdropPage::accept(const FileMessage& entry) {
  const std::string name = entry.name;
  // Marked before the dialog opens, so timelines learn through their inputs that this file is
  // being handled. Each way out of this method has to erase the name again.
  accepting_.insert(name);
  Rebuild();
  d_.dialogs.saveFile(this, QString::fromStdString(name))
      .Then(this, [this, entry, name](halvern::Result<kit::ChosenPath> path) {
        // Covers both a dialog that failed and one that was dismissed; neither shows a notice.
        if (!path.ok() || !*path) {
          accepting_.erase(name);
          Rebuild();
          return;
        }
        const std::string chosen = **path;
        d_.halvern.corvdropAccept(name, chosen, this, [this, entry, name, chosen](halvern::Result<bridge::MaybeText> r) {
          const l10n::AppLocalizations& t = TextsOf(this);
          // Two kinds of failure are merged here: the call itself did not succeed, or it did and
          // returned a text saying what went wrong. An answer without a text means the file was
          // saved.
          const std::optional<std::string> failure =
              !r.ok() ? std::optional<std::string>(r.error().Message()) : *r;
          if (!failure) {
            kit::showInfoSnackBar(this, t.chatSavedTo(QString::fromStdString(chosen)));
            // A ghost entry was made up from a waiting file and has no record in the store, so
            // there is nothing to mark as saved.
            if (!IsGhost(entry)) {
              state::MessageChange change;
              change.kind = state::MessageKind::saved;
              change.savedPath = chosen;
              // The path is stored just as the dialog gave it, not relative to the documents
              // folder.
              change.savedPathIsRelative = false;
              d_.store.update(entry.id, change);
            }
            // Fetches the list again so the accepted file drops out of it. Passing the current
            // event number records it as seen once the fetch succeeds.
            refresh(d_.tunnel.status().eventSeq, false);
          } else {
            kit::showErrorSnackBar(this, QString::fromStdString(*failure));
          }
          // Done after success and failure alike; after a failure the file can be accepted again.
          accepting_.erase(name);
          Rebuild();
        });
      });
}

}  // namespace velmora::messages
