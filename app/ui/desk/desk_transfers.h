// File: app/ui/desk/desk_transfers.h
//
// The viewer's file transfers on screen: the card of transfers with a row
// per file (status, progress bar, sizes and speed, cancel), the overlay
// shown while local files are dragged over the window, and the strip that
// tells what a drag-out out of the remote screen waits for. The texts of a
// row come from pure functions, so tests read them without a window. The
// page (desk_file_transfers.cc) starts, polls and cancels the transfers.
// GUI thread only for the widgets.
#pragma once

#include <QRgb>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "app/bridge/halvern/desk_records.h"

class QLabel;
class QProgressBar;
class QToolButton;
class QVBoxLayout;

namespace velmora::l10n {
class AppLocalizations;
}

namespace velmora::desk {

// The status as the row names it ("Waiting", "Bringing files over…", …).
QString transferStatusLabel(const bridge::DeskFileTransfer& t, const l10n::AppLocalizations& texts);
// The line under the bar: sizes and speed while running, files done over
// files total, skipped entries, or the error of a failure; may be empty.
QString transferDetail(const bridge::DeskFileTransfer& t, const l10n::AppLocalizations& texts);
// Green for done, red for failed, dim white for canceled, light white else.
QRgb transferStatusColor(const bridge::DeskFileTransfer& t);
// The bar runs without a value while queued, waiting for a local drop, or
// running without a known total.
bool transferIndeterminate(const bridge::DeskFileTransfer& t);
// A cancel button while the transfer runs and is not waiting for a drop.
bool transferCancellable(const bridge::DeskFileTransfer& t);

inline constexpr QRgb kTransferDone = 0xFF16A34A;
inline constexpr QRgb kTransferFailed = 0xFFEF4444;
inline constexpr QRgb kTransferDim = 0x8CFFFFFF;
inline constexpr QRgb kTransferLight = 0xE6FFFFFF;

class FileTransferRow final : public QWidget {
 public:
  FileTransferRow(const bridge::DeskFileTransfer& t, const l10n::AppLocalizations& texts,
                  std::function<void(const std::string&)> onCancel, QWidget* parent);
  QLabel* status() const { return status_; }
  QLabel* detail() const { return detail_; }
  QProgressBar* bar() const { return bar_; }
  QToolButton* cancel() const { return cancel_; }

 private:
  QLabel* status_;
  QLabel* detail_;
  QProgressBar* bar_;
  QToolButton* cancel_ = nullptr;
};

class FileTransfersCard final : public QWidget {
 public:
  FileTransfersCard(std::function<void(const std::string&)> onCancel, std::function<void()> onDismiss, QWidget* parent);
  void setTransfers(const std::vector<bridge::DeskFileTransfer>& transfers, const QString& receiveDir,
                    const l10n::AppLocalizations& texts);
  QLabel* title() const { return title_; }
  QToolButton* dismiss() const { return dismiss_; }
  std::vector<FileTransferRow*> rows() const { return rows_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::function<void(const std::string&)> onCancel_;
  std::vector<bridge::DeskFileTransfer> shown_;
  QString shownDir_;
  QLabel* icon_;
  QLabel* title_;
  QToolButton* dismiss_;
  QVBoxLayout* list_;
  std::vector<FileTransferRow*> rows_;
};

// Over the whole video while local files are dragged over the window.
class FileDropOverlay final : public QWidget {
 public:
  explicit FileDropOverlay(QWidget* parent);
  QLabel* hint() const { return hint_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* hint_;
};

// The pill under the top edge while a drag-out is read or waits for a drop.
class DragOutHintStrip final : public QWidget {
 public:
  explicit DragOutHintStrip(QWidget* parent);
  void setText(const QString& text);
  QLabel* text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* text_;
};

}  // namespace velmora::desk
