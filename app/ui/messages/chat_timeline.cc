/*
 * Draws one peer's conversation as a scrolling list of day pills and bubbles with a composer below
 * it, and provides a tool button that sets how long messages are kept. The message store and the
 * inputs handed to setInputs are the sources of truth: a change in either leads to Rebuild, which
 * throws away the header and list and makes new ones from entries(). User actions go the other
 * way, through sends, accepts and deletes on the engine or store, and the store listener then
 * brings the result back on screen. Because widgets are short-lived and much of the work finishes
 * later, callbacks hold copies of entries and guarded pointers.
 */
#include "app/ui/messages/chat_timeline.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/state/message_sender.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/confirm_dialog.h"
#include "app/ui/kit/icons.h"
#include "app/ui/kit/info_placeholder.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/size_formatters.h"
#include "app/ui/kit/text_theme.h"
#include "app/util/file_actions.h"
#include "app/util/reveal_file.h"

namespace velmora::messages {
namespace {

using state::FileMessage;
using state::MessageDirection;
using state::MessageKind;
using state::MessageStatus;

// Upper limit for the bubble's width in pixels. The content is inset by 12 on both sides, which is
// why NewBubble caps text at 420 - 24 = 396.
constexpr int kBubbleMaxWidth = 420;
constexpr QRgb kRed = 0xFFDC2626;
constexpr char kRetentionKey[] = "velmora.retentionDays";

const l10n::AppLocalizations& Texts(const QWidget* w) { return TextsOf(w); }

// The label is made without a parent; the layout it is added to gives it one, and with that an
// owner.
QLabel* IconOf(kit::Icon icon, QRgb color, int size) {
  auto* label = new QLabel;
  label->setPixmap(kit::IconPixmap(icon, QColor(color), size));
  label->setFixedSize(size, size);
  return label;
}

bool IsText(const FileMessage& m) { return m.kind == MessageKind::text; }
bool IsSent(const FileMessage& m) { return m.direction == MessageDirection::send; }
bool HasSavedPath(const FileMessage& m) { return m.kind == MessageKind::saved && !m.savedPath.empty(); }

// False for an empty path and for a directory, since isFile() asks for a file proper.
bool FileExists(const std::string& path) { return !path.empty() && QFileInfo(QString::fromStdString(path)).isFile(); }

// Deletes the waiting files from `i` on one after another, as the engine's
// inbox takes them; the deletes go on if the timeline closes meanwhile.
void DeleteWaitingInOrder(bridge::Halvern& engine, std::shared_ptr<const std::vector<std::string>> names, size_t i) {
  // The index doubles as the stop condition. With three names the calls run for 0, 1 and 2, and
  // the call with 3 returns here; an empty list ends at once.
  if (i >= names->size()) return;
  // The next delete starts from this one's callback whatever its result, so a failed delete does
  // not stop the rest. The callback holds the engine by reference and a share of the name list,
  // but nothing of the timeline, so the engine must outlive the chain.
  engine.corvdropDelete((*names)[i], nullptr, [&engine, names, i](halvern::Result<bridge::MaybeText>) {
    DeleteWaitingInOrder(engine, names, i + 1);
  });
}

}  // namespace

// Builds the parts that last as long as the widget: composer, drop overlay and store listener. The
// header and list are left to Rebuild, which inserts them at positions 0 and 1, ahead of the
// composer, so the composer stays the last item of the column.
ChatTimeline::ChatTimeline(const ChatServices& services, std::string peerId, QWidget* parent)
    : QWidget(parent), s_(services), peer_id_(std::move(peerId)) {
  setObjectName(QString::fromStdString("chat-timeline-" + peer_id_));
  setAcceptDrops(true);
  const kit::ThemeRoles& roles = kit::CurrentRoles();
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);

  composer_ = new QWidget;
  composer_->setObjectName("chat-composer");
  auto* row = new QHBoxLayout(composer_);
  row->setContentsMargins(12, 8, 12, 12);
  row->setSpacing(8);
  const l10n::AppLocalizations& t = Texts(parent);
  attach_ = kit::NewIconButton(kit::Icon::kAttachFile, 22);
  attach_->setObjectName("chat-attach");
  attach_->setToolTip(t.actionSendFile());
  input_ = new QPlainTextEdit;
  input_->setObjectName("chat-input");
  input_->setPlaceholderText(t.chatInputHint());
  // Sends key presses through eventFilter first, where Enter is turned into a send before the
  // editor can insert a newline.
  input_->installEventFilter(this);
  const int line = input_->fontMetrics().lineSpacing();
  input_->setFixedHeight(line + 18);
  connect(input_, &QPlainTextEdit::textChanged, this, [this, line] {
    // A plain text document reports its height in lines, not pixels. The box grows with the text
    // from one to four lines: with a line spacing of 16 it is 34 pixels high for one line and 82
    // for four or more.
    const int lines = std::clamp(static_cast<int>(input_->document()->size().height()), 1, 4);
    input_->setFixedHeight(lines * line + 18);
  });
  send_ = new QPushButton;
  send_->setObjectName("chat-send");
  send_->setFixedSize(40, 40);
  send_->setIcon(kit::MakeIcon(kit::Icon::kSend, QColor(roles.onPrimary), 20));
  send_->setStyleSheet(QString("QPushButton { background: %1; border-radius: 20px; border: none; }")
                           .arg(QColor(roles.primary).name()));
  row->addWidget(attach_, 0, Qt::AlignBottom);
  row->addWidget(input_, 1);
  row->addWidget(send_, 0, Qt::AlignBottom);
  connect(send_, &QPushButton::clicked, this, [this] { handleSend(); });
  connect(attach_, &QPushButton::clicked, this, [this] {
    s_.dialogs.openFile(this).Then(this, [this](const halvern::Result<kit::ChosenPath>& picked) {
      // Two checks are needed: the call can succeed and still hold no path, so the inner value is
      // tested before it is dereferenced.
      if (picked.ok() && *picked) sendFiles({**picked});
    });
  });
  column_->addWidget(composer_);

  // The overlay is a direct child outside the column layout, so it can cover the whole timeline.
  // Its geometry must therefore be set by hand, in SetDragging and resizeEvent.
  overlay_ = new QWidget(this);
  overlay_->setObjectName("chat-drop-overlay");
  overlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
  overlay_->setAttribute(Qt::WA_StyledBackground);
  overlay_->setStyleSheet(QString("#chat-drop-overlay { background: %1; border: 2px solid %2; border-radius: 10px; }")
                              .arg(Rgba(roles.primary, 0.08), QColor(roles.primary).name()));
  auto* hint = new QVBoxLayout(overlay_);
  hint->addStretch(1);
  hint->addWidget(IconOf(kit::Icon::kFileDownload, roles.primary, 40), 0, Qt::AlignHCenter);
  auto* hint_text = new QLabel(t.chatDropZoneHint());
  hint_text->setProperty(kit::kColorProperty, kit::kPrimaryColor);
  hint->addWidget(hint_text, 0, Qt::AlignHCenter);
  hint->addStretch(1);
  overlay_->hide();

  // Ghosts hidden by clearConversation come back once the store holds something for this peer
  // again. The flag is settled before Rebuild because entries() reads it.
  store_listener_ = s_.store.AddListener([this] {
    if (ghosts_hidden_ && !s_.store.forPeer(peer_id_).empty()) ghosts_hidden_ = false;
    Rebuild();
  });
  Rebuild();
}

// The listener captures this, so it must be taken off the store before the timeline is gone.
ChatTimeline::~ChatTimeline() { s_.store.RemoveListener(store_listener_); }

// A changed waiting list lifts the hiding of ghosts, as there may be new files to show; an equal
// list leaves it in force. The comparison has to come before the move, which overwrites the old
// list.
void ChatTimeline::setInputs(TimelineInputs inputs) {
  if (inputs.waiting != in_.waiting) ghosts_hidden_ = false;
  in_ = std::move(inputs);
  Rebuild();
}

// Returns the entries newest first, with index 0 the latest. Ghosts, the entries derived from the
// waiting list and absent from the store, are mixed in just for the unknown peer and while they
// are not hidden.
std::vector<FileMessage> ChatTimeline::entries() const {
  std::vector<FileMessage> all = s_.store.forPeer(peer_id_);
  if (Unknown() && !ghosts_hidden_) {
    for (FileMessage& g : GhostEntries(in_.waiting, s_.store.all(), s_.store.now())) all.push_back(std::move(g));
  }
  // The sort is stable, so entries with equal timestamps keep the order they were collected in,
  // stored ones ahead of ghosts.
  std::stable_sort(all.begin(), all.end(),
                   [](const FileMessage& a, const FileMessage& b) { return a.ts.micros > b.ts.micros; });
  return all;
}

// Replaces the header and body outright instead of updating them. The composer is kept, so a
// half-typed message survives, and so does reading_at_, from which the new list takes its scroll
// position.
void ChatTimeline::Rebuild() {
  for (QWidget* w : {header_, body_}) {
    if (w == nullptr) continue;
    // Hiding takes the old widget out of the layout's space at once. The deletion is deferred
    // because a rebuild can start inside a click on a button that belongs to this very widget.
    w->hide();
    w->deleteLater();
  }
  header_ = nullptr;
  body_ = nullptr;
  // The scroll area is also body_ when there is one, so it is already scheduled for deletion and
  // needs just its pointer cleared.
  scroll_ = nullptr;
  const l10n::AppLocalizations& t = Texts(this);
  const std::vector<FileMessage> shown = entries();
  // Nothing can be sent to the unknown peer, so it gets no composer; dropEvent turns files away
  // for the same reason.
  composer_->setVisible(!Unknown());
  // An unknown peer with nothing to show gets the placeholder alone, without a header. A known
  // peer keeps its header, with a plain hint in place of the list.
  if (Unknown() && shown.empty()) {
    body_ = new kit::InfoPlaceholder(kit::Icon::kForum, t.corvdropEmpty(), t.corvdropEmptyHint());
    body_->setObjectName("chat-empty");
    column_->insertWidget(0, body_, 1);
    return;
  }
  header_ = NewHeader(!shown.empty());
  column_->insertWidget(0, header_);
  if (shown.empty()) {
    auto* hint = new QLabel(t.corvdropEmptyHint());
    hint->setObjectName("chat-no-entries");
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    hint->setProperty(kit::kColorProperty, kit::kOnSurfaceVariant);
    body_ = hint;
    column_->insertWidget(1, body_, 1);
    return;
  }
  scroll_ = new QScrollArea;
  scroll_->setObjectName("chat-entries");
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  auto* list = new QVBoxLayout(content);
  list->setContentsMargins(12, 8, 12, 8);
  list->setSpacing(6);
  // The stretch ahead of the bubbles takes up spare height, so a short conversation sits at the
  // bottom next to the composer.
  list->addStretch(1);
  const kit::ThemeRoles& roles = kit::CurrentRoles();
  const std::string today = DayOf(s_.store.now());
  // Oldest first, so that the newest stands at the bottom.
  for (size_t i = shown.size(); i-- > 0;) {
    const FileMessage& entry = shown[i];
    // As the list is newest first, shown[i + 1] is the next older entry. For Tue 10:00, Tue 09:00,
    // Mon 18:00 the loop starts at i = 2, which has no older entry and gets a Monday pill; i = 1
    // differs from Monday and gets a Tuesday pill; i = 0 gets none.
    const bool first_of_day = i + 1 == shown.size() || !SameDay(shown[i + 1].ts, entry.ts);
    if (first_of_day) {
      const std::string day = DayOf(entry.ts);
      auto* pill = new QLabel(day == today ? t.chatDayToday() : QString::fromStdString(day));
      pill->setObjectName(QString::fromStdString("chat-day-" + day));
      pill->setStyleSheet(QString("background: %1; border-radius: 10px; padding: 2px 10px; color: %2;")
                              .arg(QColor(roles.surfaceContainerHigh).name(), QColor(roles.onSurfaceVariant).name()));
      list->addWidget(pill, 0, Qt::AlignHCenter);
    }
    list->addWidget(NewBubble(entry));
  }
  scroll_->setWidget(content);
  body_ = scroll_;
  column_->insertWidget(1, body_, 1);
  // The list follows its newest entry unless the reader scrolled away;
  // queued, since the scroll area settles its bar after announcing it.
  QScrollBar* bar = scroll_->verticalScrollBar();
  // A reading_at_ of -1 means "stay at the bottom". Otherwise the old position is restored, cut to
  // the new range: 300 in a list that now ends at 250 becomes 250. The bar is the receiver, so the
  // connection ends when a rebuild deletes it.
  connect(
      bar, &QScrollBar::rangeChanged, bar,
      [this, bar](int, int max) { bar->setValue(reading_at_ >= 0 ? std::min(reading_at_, max) : max); },
      Qt::QueuedConnection);
  // Qt emits actionTriggered for scrolling by the user and not for setValue, so the repositioning
  // above is not mistaken for reading. The signal comes before the bar's value is updated, hence
  // the zero timer. Reaching the maximum resets the position to -1, and the list follows new
  // entries again.
  connect(bar, &QScrollBar::actionTriggered, bar, [this, bar] {
    QTimer::singleShot(0, bar, [this, bar] { reading_at_ = bar->value() >= bar->maximum() ? -1 : bar->value(); });
  });
}

// Makes a fresh header from in_ and the store, so a new peer label or loading state appears with
// the next Rebuild. The back button exists just when a back callback was given, the clear button
// just when there are entries.
QWidget* ChatTimeline::NewHeader(bool hasEntries) {
  const l10n::AppLocalizations& t = Texts(this);
  auto* header = new QFrame;
  header->setObjectName("chat-header");
  header->setStyleSheet(QString("#chat-header { border-bottom: 1px solid %1; }")
                            .arg(QColor(kit::CurrentRoles().outlineVariant).name()));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(8, 8, 8, 8);
  if (in_.back) {
    QPushButton* back = kit::NewIconButton(kit::Icon::kArrowBack, 22);
    back->setObjectName("chat-back");
    back->setToolTip(QCoreApplication::translate("QShortcut", "Back"));
    // The button has its own copy of the callback, so replacing in_ while it runs does not destroy
    // the function being executed.
    connect(back, &QPushButton::clicked, this, [back_fn = in_.back] { back_fn(); });
    row->addWidget(back);
  }
  auto* title = new QLabel(peerTitle(peer_id_, in_.peers, s_.store.peerLabelFor(peer_id_), t));
  title->setObjectName("chat-title");
  QFont bold = title->font();
  bold.setBold(true);
  bold.setPixelSize(16);
  title->setFont(bold);
  title->setMinimumWidth(40);
  // With the Ignored policy the text's own width does not count in the layout, so a long title
  // cannot push the buttons out or widen the window.
  title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(title, 1);
  if (hasEntries) {
    QPushButton* clear = kit::NewIconButton(kit::Icon::kCleaningServices, 20);
    clear->setObjectName("chat-clear");
    clear->setToolTip(t.chatClearConversation());
    connect(clear, &QPushButton::clicked, this, [this] { clearConversation(); });
    row->addWidget(clear);
  }
  QPushButton* refresh = kit::NewIconButton(kit::Icon::kRefresh, 20);
  refresh->setObjectName("chat-refresh");
  refresh->setToolTip(t.actionRefresh());
  refresh->setEnabled(!in_.loading);
  connect(refresh, &QPushButton::clicked, this, [this] {
    if (in_.refresh) in_.refresh();
  });
  row->addWidget(refresh);
  return header;
}

// Returns a holder with the bubble on the sender's or receiver's side and a line with time and
// status below. Text is laid out here, while files go to NewFileContent.
QWidget* ChatTimeline::NewBubble(const FileMessage& entry) {
  const l10n::AppLocalizations& t = Texts(this);
  const kit::ThemeRoles& roles = kit::CurrentRoles();
  const bool sent = IsSent(entry);
  auto* holder = new QWidget;
  auto* outer = new QVBoxLayout(holder);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(2);
  const Qt::Alignment side = sent ? Qt::AlignRight : Qt::AlignLeft;

  auto* bubble = new QFrame;
  bubble->setObjectName(QString::fromStdString("chat-bubble-" + entry.id));
  bubble->setMaximumWidth(kBubbleMaxWidth);
  QString background;
  // Being sent outranks having an error, so a failed outgoing file keeps the normal tint and shows
  // its failure through the icon and error line. The red background is for received entries.
  if (sent) {
    background = Rgba(roles.primary, 0.15);
  } else if (!entry.error.empty()) {
    background = Rgba(kRed, 0.10);
  } else {
    background = QColor(roles.surface).name();
  }
  // The rule is bound to the bubble's object name so that border and background do not spread to
  // the labels inside it.
  bubble->setStyleSheet(
      QString("#%1 { background: %2; border-radius: 10px; %3: 4px; border: 1px solid %4; }")
          .arg(bubble->objectName(), background, sent ? "border-bottom-right-radius" : "border-bottom-left-radius",
               sent ? QString("transparent") : QColor(roles.outlineVariant).name()));
  auto* content = new QVBoxLayout(bubble);
  content->setContentsMargins(12, 8, 12, 8);
  content->setSpacing(4);
  if (IsText(entry)) {
    auto* text = new QLabel(entry.text.empty() ? t.chatEmptyMessage() : QString::fromStdString(entry.text));
    text->setObjectName("chat-text");
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Without a menu of its own the label leaves the right click to its parent, and the bubble's
    // menu opens over the text too.
    text->setContextMenuPolicy(Qt::NoContextMenu);
    // A wrapping label would otherwise settle for a narrow column. The minimum follows the text up
    // to the limit: 100 pixels of text give 104, and 900 give 396, beyond which it wraps.
    text->setMinimumWidth(std::min(text->fontMetrics().horizontalAdvance(text->text()) + 4, kBubbleMaxWidth - 24));
    content->addWidget(text);
    // ShowsSentTime guards the dereference of the optional sentTs in the next line, so keep the
    // two together.
    if (ShowsSentTime(entry)) {
      auto* times = new QLabel(t.chatSentReceivedLabel(ClockText(*entry.sentTs), ClockText(entry.ts)));
      times->setObjectName("chat-sent-received");
      QFont small = times->font();
      small.setPixelSize(11);
      times->setFont(small);
      times->setProperty(kit::kColorProperty, kit::kOnSurfaceVariant);
      content->addWidget(times);
    }
  } else {
    content->addWidget(NewFileContent(entry));
  }
  bubble->setContextMenuPolicy(Qt::CustomContextMenu);
  // The entry is captured by value because the reference points into a vector local to Rebuild,
  // which is gone by the time of the click.
  connect(bubble, &QWidget::customContextMenuRequested, this, [this, entry, bubble](const QPoint&) {
    ShowMenu(entry, bubble);
  });
  outer->addWidget(bubble, 0, side);

  auto* meta = new QHBoxLayout;
  meta->setSpacing(4);
  if (sent) {
    meta->addStretch(1);
    switch (entry.status) {
      case MessageStatus::pending:
        meta->addWidget(IconOf(kit::Icon::kSchedule, roles.onSurfaceVariant, 12));
        break;
      case MessageStatus::sent:
        meta->addWidget(IconOf(kit::Icon::kCheck, roles.primary, 12));
        break;
      case MessageStatus::failed:
        meta->addWidget(IconOf(kit::Icon::kError, kRed, 12));
        break;
    }
  }
  auto* time = new QLabel(ClockText(entry.ts));
  QFont small = time->font();
  small.setPixelSize(11);
  time->setFont(small);
  time->setProperty(kit::kColorProperty, kit::kOnSurfaceVariant);
  meta->addWidget(time);
  if (!sent) meta->addStretch(1);
  outer->addLayout(meta);
  return holder;
}

// Builds the inside of a file bubble. Icon and subtitle are chosen in the same order, direction
// first and then kind, so that they agree; the link, error and save control are added as the entry
// calls for them.
QWidget* ChatTimeline::NewFileContent(const FileMessage& entry) {
  const l10n::AppLocalizations& t = Texts(this);
  const kit::ThemeRoles& roles = kit::CurrentRoles();
  const bool sent = IsSent(entry);
  const bool failed = !entry.error.empty();
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);

  auto* first = new QHBoxLayout;
  kit::Icon icon = kit::Icon::kDescription;
  if (sent && failed) {
    icon = kit::Icon::kError;
  } else if (sent) {
    icon = kit::Icon::kFileUpload;
  } else if (entry.kind == MessageKind::saved) {
    icon = kit::Icon::kCheckCircle;
  }
  // The colour depends on the error alone, so a received file with an error keeps the icon of its
  // kind but turns red.
  first->addWidget(IconOf(icon, failed ? kRed : roles.primary, 20));
  auto* name = new QLabel(QString::fromStdString(entry.name));
  name->setObjectName("chat-file-name");
  QFont bold = name->font();
  bold.setBold(true);
  name->setFont(bold);
  name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // The name has the Ignored policy and would shrink freely, so it gets a minimum: its own width
  // plus 4, at most 420 - 140 = 280, which leaves room for the icon and buttons.
  name->setMinimumWidth(std::min(name->fontMetrics().horizontalAdvance(name->text()) + 4, kBubbleMaxWidth - 140));
  first->addWidget(name, 1);
  if (HasSavedPath(entry)) {
    QPushButton* open = kit::NewIconButton(kit::Icon::kOpenInBrowser, 16);
    open->setToolTip(t.actionOpenFile());
    // The box stands in for the bubble as the anchor of menus and notices. It is an ancestor of
    // the button, so it still exists when the click arrives.
    connect(open, &QPushButton::clicked, this, [this, entry, box] { runMenuAction(entry, "open", box); });
    first->addWidget(open);
    QPushButton* more = kit::NewIconButton(kit::Icon::kMoreVert, 16);
    more->setToolTip(t.actionMore());
    connect(more, &QPushButton::clicked, this, [this, entry, box] { ShowMenu(entry, box); });
    first->addWidget(more);
  }
  column->addLayout(first);

  const QString size = kit::formatBytes(entry.size);
  QString subtitle;
  if (sent && failed) {
    subtitle = t.chatFileSendFailed(size);
  } else if (sent) {
    subtitle = t.chatFileSent(size);
  } else if (entry.kind == MessageKind::saved) {
    subtitle = t.chatFileReceived(size);
  } else {
    subtitle = t.chatFileWaiting(size);
  }
  auto* sub = new QLabel(subtitle);
  sub->setObjectName("chat-file-subtitle");
  sub->setProperty(kit::kColorProperty, kit::kOnSurfaceVariant);
  column->addWidget(sub);

  if (HasSavedPath(entry)) {
    auto* link = new QPushButton(t.chatSavedTo(QString::fromStdString(entry.savedPath)));
    link->setObjectName("chat-saved-link");
    link->setFlat(true);
    QFont mono = kit::Monospaced(link->font());
    mono.setPixelSize(11);
    mono.setUnderline(true);
    link->setFont(mono);
    link->setStyleSheet("text-align: left; border: none; padding: 0;");
    connect(link, &QPushButton::clicked, this, [this, entry, box] { runMenuAction(entry, "reveal", box); });
    column->addWidget(link);
  }
  if (failed) {
    auto* error = new QLabel(QString::fromStdString(entry.error));
    error->setObjectName("chat-file-error");
    error->setWordWrap(true);
    error->setStyleSheet(QString("color: %1;").arg(QColor(kRed).name()));
    column->addWidget(error);
  }
  if (!sent && entry.kind == MessageKind::incoming) {
    // An incoming entry can be saved while a file of the same name is waiting. For "a.txt",
    // waiting but not being accepted gives an enabled Save button; waiting and accepting gives the
    // busy mark; no longer waiting gives a disabled button labelled as expired, even if the name
    // is still in the accepting set.
    const bool can_accept = std::any_of(in_.waiting.begin(), in_.waiting.end(),
                                        [&entry](const bridge::CorvdropIncoming& f) { return f.name == entry.name; });
    const bool accepting = can_accept && in_.accepting.contains(entry.name);
    if (accepting) {
      auto* busy = new QLabel(QStringLiteral("…"));
      busy->setObjectName("chat-accepting");
      column->addWidget(busy, 0, Qt::AlignRight);
    } else {
      auto* save = new QPushButton(kit::IconPixmap(kit::Icon::kFileDownload, QColor(roles.primary), 16),
                                   can_accept ? t.actionSave() : t.chatExpired());
      save->setObjectName("chat-save");
      save->setProperty(kit::kKindProperty, "outlined");
      save->setEnabled(can_accept);
      connect(save, &QPushButton::clicked, this, [this, entry] {
        if (in_.accept) in_.accept(entry);
      });
      column->addWidget(save, 0, Qt::AlignRight);
    }
  }
  return box;
}

// Opens the menu without blocking, so the timeline may be rebuilt while it is up. The menu
// therefore belongs to the timeline and not to the bubble, and deletes itself on closing.
void ChatTimeline::ShowMenu(const FileMessage& entry, QWidget* bubble) {
  const l10n::AppLocalizations& t = Texts(this);
  auto* menu = new QMenu(this);
  menu->setObjectName("chat-menu");
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const QRgb muted = kit::CurrentRoles().onSurfaceVariant;
  const auto add = [this, menu, entry, bubble](kit::Icon icon, const QString& label, const char* action,
                                                      QRgb color) {
    QAction* a = menu->addAction(kit::MakeIcon(icon, QColor(color), 18), label);
    a->setObjectName(action);
    // The guarded pointer turns null if a rebuild deletes the bubble meanwhile, and the chosen
    // action is then dropped. The action name is kept as a bare pointer, so pass string literals
    // to add.
    QPointer<QWidget> shown = bubble;
    connect(a, &QAction::triggered, this, [this, entry, action, shown] {
      if (shown) runMenuAction(entry, action, shown);
    });
  };
  // The first match decides: a saved file offers its saved path, a sent file its source path, a
  // text its content. Delete follows in each case.
  if (HasSavedPath(entry)) {
    add(kit::Icon::kOpenInBrowser, t.actionOpenFile(), "open", muted);
    add(kit::Icon::kFolder, t.actionOpenFileLocation(), "reveal", muted);
    add(kit::Icon::kContentCopy, t.actionCopyPath(), "copyPath", muted);
    menu->addSeparator();
  } else if (IsSent(entry) && !IsText(entry) && !entry.sourcePath.empty()) {
    add(kit::Icon::kOpenInBrowser, t.actionOpenFile(), "openSource", muted);
    add(kit::Icon::kFolder, t.actionOpenFileLocation(), "revealSource", muted);
    menu->addSeparator();
  } else if (IsText(entry)) {
    add(kit::Icon::kContentCopy, t.actionCopy(), "copyText", muted);
    menu->addSeparator();
  }
  add(kit::Icon::kDelete, t.actionDelete(), "delete", kRed);
  menu->popup(bubble->mapToGlobal(QPoint(0, 0)));
}

// Returns an empty string when the entry has no saved file, which the callers in runMenuAction
// take as nothing to do.
std::string ChatTimeline::SavedPathOf(const FileMessage& entry) const {
  if (!HasSavedPath(entry)) return "";
  return state::resolveSavedPath(entry, s_.documentsDir);
}

// Carries out an action by name, for the menu as well as for the buttons in a file bubble. The
// names must match those given in ShowMenu and NewFileContent; an unknown name does nothing.
void ChatTimeline::runMenuAction(const FileMessage& entry, const std::string& action, QWidget* bubble) {
  const l10n::AppLocalizations& t = Texts(this);
  QPointer<QWidget> guard = bubble;
  const auto open = [&t, bubble](const std::string& path) {
    if (path.empty()) return;
    if (!FileExists(path)) return kit::showErrorSnackBar(bubble, t.chatRevealFileMissing());
    if (!util::openFileWithDefaultApp(QString::fromStdString(path))) {
      kit::showErrorSnackBar(bubble, t.chatFileOpenUnsupported());
    }
  };
  // Unlike opening and copying, revealing answers later, when the bubble may be gone. That is why
  // it holds the guarded pointer and its own copy of the failure text.
  const auto reveal = [this, &t, guard](const std::string& path) {
    if (path.empty()) return;
    if (!FileExists(path)) return kit::showErrorSnackBar(guard, t.chatRevealFileMissing());
    const QString failure = t.chatRevealUnsupported();
    util::revealInFileManager(QString::fromStdString(path)).Then(this, [guard, failure](halvern::Result<bool> ok) {
      // Failure has two forms, an error result and a successful result holding false; both lead to
      // the same notice.
      if (guard && !(ok.ok() && *ok)) kit::showErrorSnackBar(guard, failure);
    });
  };
  const auto copied = [&t, bubble](bool ok) {
    if (ok) {
      kit::showInfoSnackBar(bubble, t.chatFilePathCopied());
    } else {
      kit::showErrorSnackBar(bubble, t.chatFilePathCopyFailed());
    }
  };
  if (action == "open") {
    open(SavedPathOf(entry));
  } else if (action == "reveal") {
    reveal(SavedPathOf(entry));
  } else if (action == "copyPath") {
    const std::string path = SavedPathOf(entry);
    if (!path.empty()) copied(util::copyToClipboard(QString::fromStdString(path)));
  } else if (action == "openSource") {
    open(entry.sourcePath);
  } else if (action == "revealSource") {
    reveal(entry.sourcePath);
  } else if (action == "copyText") {
    copied(util::copyToClipboard(QString::fromStdString(entry.text)));
  } else if (action == "delete") {
    deleteMessage(entry);
  }
}

// Asks first, with a question that fits the entry, then deletes in up to three places: the saved
// file, the engine's waiting file and the store. The entry is copied into the callback because the
// answer comes after this method has returned.
void ChatTimeline::deleteMessage(const FileMessage& entry) {
  const l10n::AppLocalizations& t = Texts(this);
  QString question = t.deleteFileConfirm();
  if (IsText(entry)) {
    question = t.deleteMessageConfirm();
  } else if (HasSavedPath(entry) && !entry.savedPathIsRelative) {
    question = t.deleteFileKeepOnDiskConfirm();
  }
  kit::ConfirmDialog::Ask(this, {t.actionDelete(), question, t.actionDelete(), true})
      .Then(this, [this, entry](halvern::Result<bool> yes) {
        if (!yes.ok() || !*yes) return;
        if (HasSavedPath(entry)) state::deleteSavedFile(entry, s_.documentsDir);
        if (entry.kind == MessageKind::incoming && !entry.name.empty()) {
          // A ghost's id is kGhostPrefix followed by the name the engine knows, so the prefix is
          // cut off to get it. A stored entry uses its name field.
          const std::string name = IsGhost(entry) ? entry.id.substr(std::string(kGhostPrefix).size()) : entry.name;
          s_.halvern.corvdropDelete(name, nullptr, [](halvern::Result<bridge::MaybeText>) {});
        }
        // Ghosts are not in the store. They vanish when entries() no longer derives them from the
        // waiting list.
        if (!IsGhost(entry)) s_.store.removeById(entry.id);
      });
}

void ChatTimeline::clearConversation() {
  const l10n::AppLocalizations& t = Texts(this);
  kit::ConfirmDialog::Ask(this, {t.chatClearConversationTitle(), t.chatClearConversationBody(), t.actionClear(), false})
      .Then(this, [this](halvern::Result<bool> yes) {
        if (!yes.ok() || !*yes) return;
        if (Unknown()) {
          auto names = std::make_shared<std::vector<std::string>>();
          // The names are collected before the conversation is removed, because GhostEntries works
          // from the store's contents as well as from the waiting list.
          for (const FileMessage& g : GhostEntries(in_.waiting, s_.store.all(), s_.store.now())) names->push_back(g.name);
          DeleteWaitingInOrder(s_.halvern, std::move(names), 0);
        }
        s_.store.removeConversation(peer_id_);
        // Set after the removal, so that a listener call during it cannot clear the flag again.
        // The flag is no store change, hence the explicit Rebuild that follows.
        ghosts_hidden_ = true;
        Rebuild();
        if (in_.clearUnknown) in_.clearUnknown();
      });
}

// Besides disabling the buttons this keeps sending_, which handleSend checks itself because the
// Enter key does not pass through the send button.
void ChatTimeline::SetSending(bool on) {
  sending_ = on;
  send_->setEnabled(!on);
  attach_->setEnabled(!on);
  send_->setIcon(kit::MakeIcon(on ? kit::Icon::kSchedule : kit::Icon::kSend, QColor(kit::CurrentRoles().onPrimary), 20));
}

// Sends the trimmed input; blank text or a send still under way makes it return without touching
// the input. The text is taken before the field is cleared, so the user can type on while it is
// sent.
void ChatTimeline::handleSend() {
  const QString text = input_->toPlainText().trimmed();
  if (text.isEmpty() || sending_) return;
  SetSending(true);
  input_->clear();
  const std::string host = DialHost(peer_id_, in_.peers);
  // Reachable means both a known host and a running tunnel. The message is handed over either way,
  // with the flag telling sendText which case applies.
  const bool reachable = !host.empty() && s_.tunnel.status().state == bridge::TunnelState::running;
  state::sendText(s_.halvern, s_.store, reachable, host, peer_id_, BestPeerLabel(peer_id_, in_.peers, s_.store),
                  text.toStdString())
      .Then(this, [this](const halvern::Result<FileMessage>&) {
        // Runs for success and failure alike, so a failed send does not leave the composer locked.
        SetSending(false);
        input_->setFocus();
      });
}

// Puts the list in shared ownership, since SendNext passes it on from one finished file to the
// next.
void ChatTimeline::sendFiles(std::vector<std::string> paths) {
  SendNext(std::make_shared<std::vector<std::string>>(std::move(paths)), 0);
}

// Sends one file, then calls itself for the following index when that is done, whether it worked
// or not. Missing paths are skipped: for a missing, b, c the loop moves from 0 to 1 and sends b,
// then c at 2, and stops at 3.
void ChatTimeline::SendNext(std::shared_ptr<std::vector<std::string>> paths, size_t index) {
  for (; index < paths->size(); ++index) {
    const QFileInfo file(QString::fromStdString((*paths)[index]));
    if (file.exists()) break;
  }
  if (index >= paths->size()) return;
  const std::string& path = (*paths)[index];
  const QFileInfo file(QString::fromStdString(path));
  // Directories get past the existence check above and are passed on with size 0.
  const int64_t size = file.isFile() ? file.size() : 0;
  // Takes what follows the last slash: "/home/x.txt" gives "x.txt". Without a slash rfind returns
  // npos, which wraps to 0 when 1 is added, so the whole path is the name.
  const std::string name = path.substr(path.rfind('/') + 1);
  // Read anew for each file, so a tunnel that stops midway counts for the files after it.
  const bool reachable = s_.tunnel.status().state == bridge::TunnelState::running;
  state::sendFile(s_.halvern, s_.store, name, path, size, reachable, peer_id_,
                  BestPeerLabel(peer_id_, in_.peers, s_.store), peer_id_)
      .Then(this, [this, paths, index](const halvern::Result<FileMessage>&) { SendNext(paths, index + 1); });
}

void ChatTimeline::SetDragging(bool on) {
  overlay_->setVisible(on);
  if (on) {
    overlay_->setGeometry(rect());
    // Rebuild adds new siblings that stack above the overlay, so it has to be raised each time it
    // is shown.
    overlay_->raise();
  }
}

void ChatTimeline::dragEnterEvent(QDragEnterEvent* event) {
  // Drags without URLs are left unaccepted. For the unknown peer a drag is accepted without the
  // overlay, and dropEvent then discards it.
  if (!event->mimeData()->hasUrls()) return;
  event->acceptProposedAction();
  if (!Unknown()) SetDragging(true);
}

void ChatTimeline::dragLeaveEvent(QDragLeaveEvent*) { SetDragging(false); }

void ChatTimeline::dropEvent(QDropEvent* event) {
  // Qt sends no leave event after a drop, so the overlay must be hidden here as well.
  SetDragging(false);
  if (Unknown()) return;
  std::vector<std::string> paths;
  for (const QUrl& url : event->mimeData()->urls()) {
    // Links to remote addresses are passed over; if nothing local remains, no send starts.
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  }
  event->acceptProposedAction();
  if (!paths.empty()) sendFiles(std::move(paths));
}

void ChatTimeline::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  overlay_->setGeometry(rect());
}

// Enter on either key block sends, and Shift+Enter goes on to the editor as a newline. Returning
// true swallows the key even when handleSend had nothing to send, so Enter does not add blank
// lines.
bool ChatTimeline::eventFilter(QObject* watched, QEvent* event) {
  if (watched == input_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & Qt::ShiftModifier)) {
      handleSend();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

RetentionMenu::RetentionMenu(state::PersistedMessagesStore& store, std::string documentsDir, QWidget* parent)
    : QToolButton(parent), store_(store), documents_dir_(std::move(documentsDir)) {
  setObjectName("chat-retention");
  setIcon(kit::MakeIcon(kit::Icon::kSchedule, QColor(kit::CurrentRoles().onSurfaceVariant), 20));
  setAutoRaise(true);
  setPopupMode(QToolButton::InstantPopup);
  setToolTip(Texts(parent).chatRetentionTitle());
  setMenu(new QMenu(this));
  // Must precede Refill, which ticks the entry equal to days_. With nothing stored days_ keeps its
  // initial value, and a stored number outside the four choices leaves them all unticked.
  if (const std::optional<int64_t> stored = store_.prefs()->GetInt(kRetentionKey)) days_ = static_cast<int>(*stored);
  Refill();
}

// Rebuilds the choices from days_ instead of moving the tick. Qt toggles a checkable action when
// it is clicked, so picking the current choice again would otherwise untick it. The value 0 stands
// for keeping messages forever.
void RetentionMenu::Refill() {
  const l10n::AppLocalizations& t = Texts(this);
  menu()->clear();
  const std::pair<QString, int> choices[] = {
      {t.chatRetention7(), 7}, {t.chatRetention30(), 30}, {t.chatRetention90(), 90}, {t.chatRetentionForever(), 0}};
  for (const auto& choice : choices) {
    QAction* a = menu()->addAction(choice.first);
    a->setObjectName(QString("retention-%1").arg(choice.second));
    a->setCheckable(true);
    a->setChecked(choice.second == days_);
    const int days = choice.second;
    connect(a, &QAction::triggered, this, [this, days] { set(days); });
  }
}

// The preference is written before pruning starts, because the prune is given the store and not
// the number of days. A notice appears if at least one message was removed; zero or an error
// passes silently.
void RetentionMenu::set(int days) {
  days_ = days;
  Refill();
  store_.prefs()->Set(kRetentionKey, static_cast<int64_t>(days));
  state::pruneMessagesForRetention(store_, documents_dir_).Then(this, [this](halvern::Result<int> removed) {
    if (removed.ok() && *removed > 0) kit::showInfoSnackBar(this, Texts(this).chatRetentionPruned(*removed));
  });
}

}  // namespace velmora::messages
