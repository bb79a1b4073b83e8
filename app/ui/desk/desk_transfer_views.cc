// The transfers card, its rows, the drop overlay and the drag-out strip.
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

#include "app/l10n/app_localizations.h"
#include "app/ui/desk/desk_parts.h"
#include "app/ui/desk/desk_transfers.h"
#include "app/ui/kit/icons.h"
#include "app/ui/kit/size_formatters.h"

namespace velmora::desk {

using bridge::DeskFileTransfer;

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

QString Fraction(int64_t done, int64_t total) { return QString::number(done) + "/" + QString::number(total); }

QLabel* SmallLabel(QWidget* parent, int pixels, QRgb color) {
  auto* l = new QLabel(parent);
  QFont f = l->font();
  f.setPixelSize(pixels);
  l->setFont(f);
  l->setTextFormat(Qt::PlainText);
  l->setStyleSheet(textColorStyle(color));
  return l;
}

QLabel* Glyph(kit::Icon icon, int size, QRgb color, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setPixmap(kit::IconPixmap(icon, QColor::fromRgba(color), size));
  l->setFixedSize(size, size);
  return l;
}

QToolButton* IconButton(kit::Icon icon, const QString& tooltip, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setAutoRaise(true);
  b->setFocusPolicy(Qt::NoFocus);
  b->setFixedSize(24, 24);
  b->setIcon(kit::MakeIcon(icon, QColor::fromRgba(kTransferLight), 16));
  b->setToolTip(tooltip);
  return b;
}

void PaintPanel(QWidget* w, QColor fill, int radius) {
  QPainter p(w);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(w->rect(), radius, radius);
}

}  // namespace

QString transferStatusLabel(const DeskFileTransfer& t, const l10n::AppLocalizations& texts) {
  if (t.dir == "down") {
    if (t.status == "queued") return texts.deskFileQueued();
    if (t.status == "running") return texts.deskStreamDragOutStaging();
    if (t.status == "drag") return texts.deskStreamDragOutLocal();
  }
  if (t.status == "queued") return texts.deskFileQueued();
  if (t.status == "running") return texts.deskFileRunning();
  if (t.status == "done") return texts.deskFileDone();
  if (t.status == "failed") return texts.portMappingStatusFailed();
  if (t.status == "canceled") return texts.deskFileCanceled();
  return Q(t.status);
}

QString transferDetail(const DeskFileTransfer& t, const l10n::AppLocalizations& texts) {
  if (t.status == "failed" && !t.error.empty()) return Q(t.error);
  if (t.status == "running") {
    if (t.totalBytes >= 1) {
      return kit::formatBytes(t.sentBytes) + " / " + kit::formatBytes(t.totalBytes) + QStringLiteral(" · ") +
             kit::formatRateValue(double(t.speedBps)) + "/s";
    }
    if (t.filesTotal >= 1) return Fraction(t.filesDone, t.filesTotal);
    return texts.deskFileRunning();
  }
  if (t.filesTotal >= 2) return Fraction(t.filesDone, t.filesTotal);
  if (t.skipped >= 1) return texts.deskFileSkipped(int(t.skipped));
  return {};
}

QRgb transferStatusColor(const DeskFileTransfer& t) {
  if (t.status == "done") return kTransferDone;
  if (t.status == "failed") return kTransferFailed;
  if (t.status == "canceled") return kTransferDim;
  return kTransferLight;
}

bool transferIndeterminate(const DeskFileTransfer& t) {
  return t.status == "queued" || t.status == "drag" || (t.status == "running" && t.totalBytes < 1);
}

bool transferCancellable(const DeskFileTransfer& t) { return !t.isTerminal() && t.status != "drag"; }

FileTransferRow::FileTransferRow(const DeskFileTransfer& t, const l10n::AppLocalizations& texts,
                                 std::function<void(const std::string&)> onCancel, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("deskTransferRow"));
  const QRgb color = transferStatusColor(t);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 4, 0, 4);
  col->setSpacing(4);
  auto* top = new QHBoxLayout;
  top->setSpacing(8);
  const kit::Icon icon = t.dir == "down" ? kit::Icon::kFileDownload
                         : t.isDir       ? kit::Icon::kFolder
                                         : kit::Icon::kInsertDriveFile;
  top->addWidget(Glyph(icon, 18, kTransferLight, this));
  QLabel* name = SmallLabel(this, 13, kTransferLight);
  name->setObjectName(QStringLiteral("deskTransferName"));
  name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  name->setProperty("fullText", Q(t.name));
  name->setText(Q(t.name));
  top->addWidget(name, 1);
  status_ = SmallLabel(this, 12, color);
  status_->setObjectName(QStringLiteral("deskTransferStatus"));
  status_->setText(transferStatusLabel(t, texts));
  top->addWidget(status_);
  if (transferCancellable(t)) {
    cancel_ = IconButton(kit::Icon::kClose, texts.filesCancelTransfer(), this);
    cancel_->setObjectName(QStringLiteral("deskTransferCancel"));
    connect(cancel_, &QToolButton::clicked, this, [onCancel = std::move(onCancel), id = t.id] { onCancel(id); });
    top->addWidget(cancel_);
  }
  col->addLayout(top);
  bar_ = new QProgressBar(this);
  bar_->setFixedHeight(4);
  bar_->setTextVisible(false);
  bar_->setRange(0, transferIndeterminate(t) ? 0 : 1000);
  if (!transferIndeterminate(t)) bar_->setValue(int(t.progress() * 1000));
  bar_->setStyleSheet(
      QStringLiteral("QProgressBar { background: rgba(255,255,255,40); border: none; border-radius: 2px; }"
                     "QProgressBar::chunk { background: %1; border-radius: 2px; }")
          .arg(QColor::fromRgba(color).name(QColor::HexArgb)));
  col->addWidget(bar_);
  detail_ = SmallLabel(this, 11, t.status == "failed" ? kTransferFailed : kTransferDim);
  detail_->setObjectName(QStringLiteral("deskTransferDetail"));
  detail_->setWordWrap(true);
  detail_->setMaximumHeight(2 * detail_->fontMetrics().lineSpacing());
  detail_->setText(transferDetail(t, texts));
  detail_->setVisible(!detail_->text().isEmpty());
  col->addWidget(detail_);
}

FileTransfersCard::FileTransfersCard(std::function<void(const std::string&)> onCancel, std::function<void()> onDismiss,
                                     QWidget* parent)
    : QWidget(parent), onCancel_(std::move(onCancel)) {
  setObjectName(QStringLiteral("deskTransfersCard"));
  setAttribute(Qt::WA_NoSystemBackground);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(12, 10, 10, 10);
  col->setSpacing(4);
  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  icon_ = new QLabel(this);
  icon_->setFixedSize(18, 18);
  header->addWidget(icon_);
  title_ = SmallLabel(this, 13, kTransferLight);
  title_->setObjectName(QStringLiteral("deskTransfersTitle"));
  title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  header->addWidget(title_, 1);
  dismiss_ = IconButton(kit::Icon::kClose, QString(), this);
  dismiss_->setObjectName(QStringLiteral("deskTransfersDismiss"));
  connect(dismiss_, &QToolButton::clicked, this, std::move(onDismiss));
  header->addWidget(dismiss_);
  col->addLayout(header);
  list_ = new QVBoxLayout;
  list_->setSpacing(2);
  col->addLayout(list_);
}

void FileTransfersCard::setTransfers(const std::vector<DeskFileTransfer>& transfers, const QString& receiveDir,
                                     const l10n::AppLocalizations& texts) {
  if (!rows_.empty() && transfers == shown_ && receiveDir == shownDir_) return;
  shown_ = transfers;
  shownDir_ = receiveDir;
  bool down = false, finished = false;
  for (const DeskFileTransfer& t : transfers) {
    down = down || t.dir == "down";
    finished = finished || t.isTerminal();
  }
  icon_->setPixmap(
      kit::IconPixmap(down ? kit::Icon::kFileDownload : kit::Icon::kFileUpload, QColor::fromRgba(kTransferLight), 18));
  title_->setText(down ? texts.deskStreamDragOutTitle() : receiveDir.isEmpty() ? texts.deskFileSend() : receiveDir);
  dismiss_->setToolTip(texts.deskFileDismiss());
  dismiss_->setVisible(finished);
  for (FileTransferRow* row : rows_) delete row;
  rows_.clear();
  for (const DeskFileTransfer& t : transfers) {
    rows_.push_back(new FileTransferRow(t, texts, onCancel_, this));
    list_->addWidget(rows_.back());
    rows_.back()->show();  // a child made after the card was shown stays hidden otherwise
  }
}

void FileTransfersCard::paintEvent(QPaintEvent*) { PaintPanel(this, QColor(24, 26, 32, 225), 12); }

FileDropOverlay::FileDropOverlay(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("deskDropOverlay"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  auto* col = new QVBoxLayout(this);
  col->setAlignment(Qt::AlignCenter);
  col->setSpacing(12);
  auto* icon = new QLabel(this);
  icon->setPixmap(kit::IconPixmap(kit::Icon::kFileDownload, palette().color(QPalette::Highlight), 64));
  icon->setAlignment(Qt::AlignCenter);
  col->addWidget(icon);
  hint_ = new QLabel(this);
  hint_->setObjectName(QStringLiteral("deskDropHint"));
  QFont f = hint_->font();
  f.setBold(true);
  f.setPixelSize(16);
  hint_->setFont(f);
  hint_->setAlignment(Qt::AlignCenter);
  hint_->setStyleSheet(QStringLiteral("color: white;"));
  col->addWidget(hint_);
}

void FileDropOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor primary = palette().color(QPalette::Highlight);
  QColor fill = primary;
  fill.setAlphaF(0.12);
  p.setPen(QPen(primary, 3));
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 12, 12);
}

DragOutHintStrip::DragOutHintStrip(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("deskDragOutHint"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 8, 16, 8);
  row->setSpacing(10);
  auto* spin = new Spinner(this);
  spin->setFixedSize(18, 18);
  row->addWidget(spin);
  text_ = SmallLabel(this, 13, kTransferLight);
  row->addWidget(text_);
}

void DragOutHintStrip::setText(const QString& text) {
  text_->setText(text);
  adjustSize();
}

void DragOutHintStrip::paintEvent(QPaintEvent*) { PaintPanel(this, QColor(24, 26, 32, 225), height() / 2); }

}  // namespace velmora::desk
