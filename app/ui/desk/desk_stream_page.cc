// The page itself: its parts, their places, and the rebuild that brings
// them in line with the state.
#include "app/ui/desk/desk_stream_page.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/bridge/halvern/halvern.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/desk/desk_parts.h"
#include "app/ui/desk/desk_stats_panel.h"
#include "app/ui/desk/desk_transfers.h"
#include "app/ui/kit/icons.h"
#include "app/ui/kit/notice_host.h"
#include "host/texture/texture_widget.h"

namespace velmora::desk {

namespace {

constexpr int kKeyBarHeight = 46;

}  // namespace

DeskStreamPage::DeskStreamPage(DeskStreamPageDeps deps, DeskPeer peer, std::function<void()> onOpenSystemClient,
                               VideoContent onVideoContent, QWidget* parent)
    : QWidget(parent),
      deps_(std::move(deps)),
      peer_(std::move(peer)),
      onOpenSystemClient_(std::move(onOpenSystemClient)),
      onVideoContent_(std::move(onVideoContent)) {
  setObjectName(QStringLiteral("deskStreamPage"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  titleBar_ = new DeskTitleBar(deps_.window, this);
  col->addWidget(titleBar_);
  body_ = new QWidget(this);
  body_->setObjectName(QStringLiteral("deskBody"));
  QPalette black = body_->palette();
  black.setColor(QPalette::Window, Qt::black);
  body_->setPalette(black);
  body_->setAutoFillBackground(true);
  body_->installEventFilter(this);
  col->addWidget(body_, 1);

  video_ = new DeskVideoArea(*this, body_);
  overlay_ = new CursorOverlay(*this, video_);

  indicator_ = new QWidget(body_);
  indicator_->setObjectName(QStringLiteral("deskConnecting"));
  auto* ind = new QVBoxLayout(indicator_);
  ind->setSpacing(12);
  ind->addWidget(new Spinner(indicator_), 0, Qt::AlignHCenter);
  attempt_ = new QLabel(indicator_);
  attempt_->setObjectName(QStringLiteral("deskAttempt"));
  attempt_->setStyleSheet(QStringLiteral("color: white;"));
  attempt_->setAlignment(Qt::AlignCenter);
  ind->addWidget(attempt_);
  countdown_ = new QPushButton(indicator_);
  countdown_->setObjectName(QStringLiteral("deskCountdown"));
  countdown_->setIcon(kit::MakeIcon(kit::Icon::kRefresh, Qt::white, 18));
  countdown_->setProperty("kitKind", "filled");
  connect(countdown_, &QPushButton::clicked, this, [this] { _manualReconnect(); });
  ind->addWidget(countdown_, 0, Qt::AlignHCenter);

  errorPanel_ = new ErrorPanel([this] { _manualReconnect(); }, [this] { _useSystemClient(); }, body_);
  errorPanel_->hide();
  _buildKeyBar();

  // The text carrier: an invisible one-pixel line edit the input method
  // types into; what it commits goes to the host as text.
  ime_ = new QLineEdit(body_);
  ime_->setObjectName(QStringLiteral("deskIme"));
  ime_->setFixedSize(1, 1);
  ime_->setFrame(false);
  ime_->setAttribute(Qt::WA_TransparentForMouseEvents);
  ime_->setStyleSheet(QStringLiteral("background: transparent; color: transparent; font-size: 1px;"));
  connect(ime_, &QLineEdit::textChanged, this, [this](const QString& text) { _onImeValueChanged(text, false); });

  viewOnlyBadge_ = new QLabel(deskTexts(this).deskStreamViewOnly(), body_);
  viewOnlyBadge_->setObjectName(QStringLiteral("deskViewOnlyBadge"));
  viewOnlyBadge_->setAttribute(Qt::WA_TransparentForMouseEvents);
  viewOnlyBadge_->setStyleSheet(
      QStringLiteral("background: rgba(0,0,0,160); color: white; border-radius: 8px; padding: 4px 10px;"));
  viewOnlyBadge_->hide();

  statsPanel_ = new StatsPanel(body_);
  statsPanel_->hide();
  transfersCard_ = new FileTransfersCard([this](const std::string& id) { _cancelFileTransfer(id); },
                                         [this] { _dismissFinishedTransfers(); }, body_);
  transfersCard_->hide();
  dropOverlay_ = new FileDropOverlay(body_);
  dropOverlay_->hide();
  dragOutHint_ = new DragOutHintStrip(body_);
  dragOutHint_->hide();
  // The viewer's notices (clipboard, transfers, screenshots) float over the page.
  kit::NoticeHost::Install(this, &deps_.clock);

  _buildChrome();
  initState();
}

DeskStreamPage::~DeskStreamPage() {
  dispose();
  alive_.reset();
  // The parts call back into the page (focus leaving the video, the bar's
  // hover): they go while the page is still whole.
  titleBar_->onHover = nullptr;
  body_->removeEventFilter(this);
  delete body_;
  body_ = nullptr;
  video_ = nullptr;
  overlay_ = nullptr;
  picture_ = nullptr;
  statsPanel_ = nullptr;
  transfersCard_ = nullptr;
  dropOverlay_ = nullptr;
  dragOutHint_ = nullptr;
}

QWidget* DeskStreamPage::videoArea() const { return video_; }

QWidget* DeskStreamPage::errorPanel() const { return errorPanel_; }

void DeskStreamPage::_cancelTimer(util::UiClock::TimerId& id) {
  if (id != 0) deps_.clock.Cancel(id);
  id = 0;
}

util::UiClock::TimerId DeskStreamPage::_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  return deps_.clock.After(delay, [alive = std::weak_ptr<bool>(alive_), fn = std::move(fn)] {
    if (!alive.expired()) fn();
  });
}

void DeskStreamPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _layoutChrome();
  _layoutVideo();
}

bool DeskStreamPage::eventFilter(QObject* watched, QEvent* event) {
  // The layout sizes the body after the page's own resize: place the video then.
  if (watched == body_ && event->type() == QEvent::Resize) {
    _layoutChrome();
    _layoutVideo();
  }
  return QWidget::eventFilter(watched, event);
}

void DeskStreamPage::_rebuild() {
  _refreshBody();
  _refreshChrome();
  _refreshKeyBar();
  _layoutVideo();
  _refreshTransfers();
}

void DeskStreamPage::_refreshBody() {
  const l10n::AppLocalizations& t = deskTexts(this);
  const bool failed = !s_._connecting && s_._fatalError.has_value();
  const bool streaming = !s_._connecting && !failed && s_._session.has_value();
  if (failed) {
    errorPanel_->show(QString::fromStdString(peer_.peerName), *s_._fatalError);
  } else {
    errorPanel_->hide();
  }
  indicator_->setVisible(!failed && !streaming);
  video_->setVisible(streaming);
  const bool retrying = s_._reconnectAttempts > 0;
  attempt_->setVisible(retrying);
  if (retrying) attempt_->setText(t.deskStreamReconnecting(std::clamp(s_._reconnectAttempts, 1, 8)));
  const bool waiting = retrying && s_._reconnectTimer != 0 && s_._reconnectAt;
  countdown_->setVisible(waiting);
  if (waiting) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(*s_._reconnectAt - deps_.clock.Now());
    countdown_->setText(t.deskStreamReconnectIn(int(std::clamp<int64_t>(left.count(), 0, 99))));
    countdown_->setEnabled(!s_._connecting);
  }
  indicator_->adjustSize();
  setAcceptDrops(acceptsFileDrops());

  if (streaming && deps_.textures && (picture_ == nullptr || pictureTexture_ != s_._session->textureId)) {
    delete picture_;
    pictureTexture_ = s_._session->textureId;
    picture_ = new texture::TextureWidget(deps_.textures, pictureTexture_, video_);
    picture_->setObjectName(QStringLiteral("deskPicture"));
    picture_->setAttribute(Qt::WA_TransparentForMouseEvents);
    picture_->show();
    overlay_->raise();
  }
  overlay_->setVisible(!s_._viewOnly && !s_._middlePanPointer);
}

QSizeF DeskStreamPage::_videoSizeOrSession() const {
  if (s_._videoSize) return QSizeF(*s_._videoSize);
  if (s_._session) return QSizeF(double(s_._session->width), double(s_._session->height));
  return {};
}

std::optional<QRectF> DeskStreamPage::shownVideoRect() const {
  const std::optional<QRectF> fit = videoRectIn(_videoSizeOrSession(), s_._viewSize);
  if (!fit) return std::nullopt;
  const QPointF c(s_._viewSize.width() / 2, s_._viewSize.height() / 2);
  return QRectF(c + (fit->topLeft() - c) * s_._zoom + s_._pan, fit->size() * s_._zoom);
}

void DeskStreamPage::_layoutVideo() {
  if (body_ == nullptr) return;
  const QRect area = body_->rect();
  video_->setGeometry(area);
  s_._viewSize = QSizeF(area.size());
  overlay_->setGeometry(video_->rect());
  if (picture_ != nullptr) {
    if (const std::optional<QRectF> shown = shownVideoRect()) picture_->setGeometry(shown->toRect());
  }
  overlay_->update();
  const QSize ind = indicator_->sizeHint();
  indicator_->setGeometry(QRect(QPoint((area.width() - ind.width()) / 2, (area.height() - ind.height()) / 2), ind));
  const QSize err = errorPanel_->sizeHint().boundedTo(QSize(420, area.height()));
  errorPanel_->setGeometry(
      QRect(QPoint((area.width() - err.width()) / 2, (area.height() - err.height()) / 2), err));
  keyBar_->setGeometry(0, area.height() - kKeyBarHeight, area.width(), kKeyBarHeight);
  keyBar_->raise();
  ime_->move(0, area.height() - 1);
  viewOnlyBadge_->adjustSize();
  viewOnlyBadge_->move(10, 10);
  _refreshStatsPanel();
  _layoutTransfers();
  _noteVideoContent();
}

void DeskStreamPage::_noteVideoContent() {
  if (!onVideoContent_ || s_._fullScreen || !s_._session || fitPosted_) return;
  // Once per turn of the event loop, after the layout settled.
  fitPosted_ = true;
  QTimer::singleShot(0, this, [this] {
    fitPosted_ = false;
    const QSizeF video = _videoSizeOrSession();
    if (!s_._session || s_._fullScreen || s_._viewSize.isEmpty() || video.isEmpty()) return;
    onVideoContent_(s_._viewSize, video, s_._session->sessionId);
  });
}

}  // namespace velmora::desk
