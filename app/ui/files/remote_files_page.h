// File: app/ui/files/remote_files_page.h
//
// `RemoteFilesPage`: the content of a remote-files window: one peer's
// folders through the main window (RemoteFilesBackend), with a listing
// cache revalidated in the background, the drive scan of Windows peers,
// breadcrumbs, the error banner, and the file operations: uploads (also of
// files dropped on the window), downloads, delete, rename and new folders,
// each transfer in the transfers panel with its bytes, percentage and
// speed, and recorded as a file message once it ends. GUI thread only.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/bridge/halvern/records.h"
#include "app/state/app_prefs.h"
#include "app/ui/files/remote_files_backend.h"
#include "app/ui/files/remote_file_drag_export.h"
#include "app/ui/files/remote_files_cache.h"
#include "app/ui/files/xds_drag.h"
#include "app/ui/kit/file_dialogs.h"
#include "app/util/ui_clock.h"

class QVBoxLayout;

namespace velmora::files {

struct TransferRow {
  std::string id, name;
  bool isDownload = true;
  int64_t bytes = 0;
  int64_t total = -1;
  bool cancelling = false;
  // For the speed: the bytes a second ago, and when the row began.
  std::chrono::milliseconds startedAt{0};
  std::chrono::milliseconds sampledAt{0};
  int64_t sampledBytes = 0;
  std::optional<double> rate;  // bytes per second over the last second
};

struct RemoteFilesDeps {
  bridge::PeerInfo peer;
  RemoteFilesBackend& backend;
  state::AppPrefs& prefs;
  kit::FileDialogs& dialogs;
  util::UiClock& clock;
  std::function<void(const QString&)> onTitleChanged;
  std::function<void()> onClose;
};

class RemoteFilesPage final : public QWidget {
  Q_OBJECT

 public:
  explicit RemoteFilesPage(RemoteFilesDeps deps, QWidget* parent = nullptr);
  ~RemoteFilesPage() override;

  // What the window shows.
  const std::string& currentPath() const { return current_; }
  const std::vector<bridge::SftpEntry>& entries() const { return entries_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::vector<std::string>& drives() const { return drives_; }
  bool loading() const { return loading_; }
  bool showHidden() const { return show_hidden_; }
  const std::set<std::string>& busyPaths() const { return busy_; }
  const std::vector<TransferRow>& transfers() const { return transfers_; }
  RemoteFilesCache& cache() { return cache_; }
  bool isWindowsPeer() const;

  void refresh(std::optional<std::string> path = std::nullopt, bool force = false);
  // `then` runs once the drives are known (at once from the cache).
  void probeWindowsDrives(bool force = false, std::function<void()> then = {});
  void goUp();
  bool canGoUp() const;
  void openEntry(const bridge::SftpEntry& entry);
  // Whether the open folder is offered for changes (new folders, renames,
  // deletes): not when the peer's listing said it refuses them (a read-only
  // share, or outside a desk grant's folder).
  bool canChange() const;
  // Whether it is offered for uploads: as for changes, and not after the
  // peer refused one into it (a folder the peer's user may not write).
  bool canUpload() const;
  // Operations; each answers nothing and reports in snack bars.
  void uploadHere();
  void uploadFiles(std::vector<std::string> localPaths, std::string folder);
  void download(const bridge::SftpEntry& entry);
  void deleteEntry(const bridge::SftpEntry& entry);
  void renameEntry(const bridge::SftpEntry& entry, std::optional<std::string> typed = std::nullopt);
  void makeFolder(std::optional<std::string> typed = std::nullopt);
  void cancelTransfer(const std::string& id);
  // A dragged-out file's contents, made when the receiver asks: downloaded
  // into a temporary folder, streamed into the receiver's sink, shown as a
  // transfer and recorded like any download. Answers whether it was saved.
  util::Pending<bool> runDragDownload(const bridge::SftpEntry& entry, const std::string& remote, SinkProvider sinks);
  bool draggingOut() const { return dragging_out_; }
  // The text the panel shows at the right of a row: bytes, then the
  // percentage and the speed on their own lines.
  static QString TransferFigures(const TransferRow& row);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void Init();
  void DefaultStart();
  void Revalidate(const std::string& path);
  void ShowListing(const CachedListing& listing);
  void NotifyTitle();
  void Rebuild();
  QWidget* NewAppBar();
  QWidget* NewBreadcrumbs();
  QWidget* NewTransfersPanel();
  QWidget* NewContent();
  QWidget* NewErrorBanner();
  QWidget* NewDrivePicker();
  QWidget* NewEntryRow(const bridge::SftpEntry& entry);
  std::vector<bridge::SftpEntry> VisibleEntries() const;
  std::string NewTransferId();
  void AddRow(const std::string& remote, TransferRow row);
  // Each row's speed over the last second, again a second later while rows remain.
  void SampleSpeeds();
  void RemoveRow(const std::string& remote, const std::string& id);
  void OnProgress(const bridge::SftpTransferProgress& p);
  void UploadNext(std::shared_ptr<std::vector<std::string>> files, std::string folder, size_t index, bool anyOk);
  void Record(const std::string& id, const std::string& name, bool upload, bool ok, int64_t size,
              const std::string& savedPath, const std::string& error);
  void AskName(const QString& title, const QString& hint, const QString& confirm, const QString& initial,
               std::function<void(std::string)> then);
  bool CanAcceptDrop() const;
  void StartDrag(const bridge::SftpEntry& entry);

  RemoteFilesDeps d_;
  std::string host_;
  std::string current_, parent_;
  std::vector<bridge::SftpEntry> entries_;
  bool read_only_ = false;
  bool loading_ = false;
  std::optional<std::string> error_;
  std::set<std::string> busy_;
  std::vector<TransferRow> transfers_;
  std::vector<std::string> drives_;
  bool probing_ = false;
  bool drive_picked_ = false;
  bool show_hidden_ = false;
  bool drop_hover_ = false;
  RemoteFilesCache cache_;
  std::random_device random_;
  QVBoxLayout* column_;
  QWidget* body_ = nullptr;
  util::UiClock::TimerId speed_timer_ = 0;
  std::unique_ptr<XdsExporter> xds_ = XdsExporter::ForApplication();
  bool dragging_out_ = false;
  std::set<std::string> refusedUploads_;
};

// "^/([A-Za-z]):(?:/|$)": the drive letter, upper-cased.
std::optional<std::string> DriveLetterFromPath(const std::string& path);
bool IsDriveRoot(const std::string& path);
std::string JoinPath(const std::string& folder, const std::string& name);
std::vector<bridge::SftpEntry> SortEntries(std::vector<bridge::SftpEntry> list);
bool ListingsEqual(const std::vector<bridge::SftpEntry>& a, const std::vector<bridge::SftpEntry>& b);
// Whether an error text gets the hint that the peer's file service is off.
bool NeedsFileServiceHint(const std::string& error);
// Whether an error text is the peer refusing a change ("permission denied").
bool IsChangeRefused(const std::string& error);

}  // namespace velmora::files
