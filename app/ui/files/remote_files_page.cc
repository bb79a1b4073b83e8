/*
 * Draws one peer's remote folder and runs the work started from it: browsing, transfers, rename,
 * delete, new folder, and drags in and out. State lives in the members, and Rebuild makes the
 * widget tree anew from them after a change. Backend answers arrive later, so callbacks that touch
 * the page hold a QPointer and check it. A listing travels from refresh through the cache to
 * ShowListing; a transfer gets a row and a busy mark, which its completion removes together. On a
 * Windows peer an empty current path stands for the drive picker.
 */
#include "app/ui/files/remote_files_page.h"

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <utility>

#include "app/l10n/app_localizations.h"
#include "app/l10n/locale_support.h"
#include "app/l10n/window_localizations.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/confirm_dialog.h"
#include "app/ui/kit/icons.h"
#include "app/ui/kit/info_placeholder.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/size_formatters.h"
#include "app/util/logger.h"

namespace velmora::files {
namespace {

using bridge::SftpEntry;
using std::chrono::milliseconds;

constexpr QRgb kErrorTint = 0xFFDC2626;
constexpr milliseconds kStatLimit{5000};
// Applies to each letter by itself. The 26 probes are sent without waiting for one another, so the
// limits do not add up.
constexpr milliseconds kDriveProbeLimit{1500};
// Serves twice: as the pause between two speed samples and as the least age a row needs before it
// gets its first speed.
constexpr std::chrono::seconds kSpeedWindow{1};

// Falls back to English when the widget is null or has no localizations around it. The fallback is
// built once and kept in a static, so the returned reference stays valid after the call.
const l10n::AppLocalizations& Texts(const QWidget* w) {
  if (const l10n::AppLocalizations* t = w ? l10n::AppLocalizations::of(w) : nullptr) return *t;
  static const std::shared_ptr<const l10n::AppLocalizations> english =
      l10n::resolveLocalizations(l10n::AppLocale{QStringLiteral("en"), std::nullopt, std::nullopt});
  return *english;
}

// The alpha inside the QRgb is ignored and the separate argument used: 0xFFDC2626 with 0.08 gives
// "rgba(220, 38, 38, 0.08)".
QString Tint(QRgb rgb, double alpha) {
  const QColor c(rgb);
  return QString("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Wall-clock time, for ids and message times. Row ages and speeds use the page's own clock
// instead, and the two must not be mixed.
int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A row that reacts to a click, and starts a drag when one is given.
class TapRow final : public QFrame {
 public:
  TapRow(std::function<void()> onTap, std::function<void()> onDrag)
      : on_tap_(std::move(onTap)), on_drag_(std::move(onDrag)) {}

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) pressed_at_ = event->pos();
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (!pressed_at_ || !on_drag_ || !(event->buttons() & Qt::LeftButton)) return;
    // The distance is horizontal plus vertical movement. With a start distance of 10, a move of 6
    // right and 3 down makes 9, so the press can still end as a tap.
    if ((event->pos() - *pressed_at_).manhattanLength() < QApplication::startDragDistance()) return;
    // Cleared before the callback, so that later moves start no second drag and the release that
    // ends this press is not taken for a tap.
    pressed_at_.reset();
    on_drag_();
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    const bool tapped = pressed_at_.has_value();
    pressed_at_.reset();
    // A release outside the row is no tap, which lets the user slide off to change their mind. An
    // empty callback makes the row inert; rows with a running transfer rely on that.
    if (tapped && event->button() == Qt::LeftButton && rect().contains(event->pos()) && on_tap_) on_tap_();
  }

 private:
  std::function<void()> on_tap_;
  std::function<void()> on_drag_;
  std::optional<QPoint> pressed_at_;
};

}  // namespace

// The letter comes back in upper case, to match the names in the drive list: "/c:/Users" and "/C:"
// both give "C". "C:/" without the leading slash and "/C:x" give none.
std::optional<std::string> DriveLetterFromPath(const std::string& path) {
  static const QRegularExpression re("^/([A-Za-z]):(?:/|$)");
  const QRegularExpressionMatch m = re.match(Q(path));
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(1).toUpper().toStdString();
}

// True for "/C:" and "/C:/", false for "/C:/Users". The trailing slash is optional because the
// path is compared as the peer reported it.
bool IsDriveRoot(const std::string& path) {
  static const QRegularExpression re("^/[A-Za-z]:/?$");
  return re.match(Q(path)).hasMatch();
}

// Adds a slash only where one is lacking: "/" and "etc" make "/etc", "/srv" and "data" make
// "/srv/data". The result is also the key in the busy set, so callers must build it the same way
// for the same entry.
std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Folders come first, then names without regard to case. The sort is stable, so "a.txt" and
// "A.txt" keep the order received, and equal answers from the peer give equal lists for Revalidate
// to compare.
std::vector<SftpEntry> SortEntries(std::vector<SftpEntry> list) {
  std::stable_sort(list.begin(), list.end(), [](const SftpEntry& a, const SftpEntry& b) {
    if (a.dir != b.dir) return a.dir;
    return Q(a.name).toLower() < Q(b.name).toLower();
  });
  return list;
}

// Compares position by position, so both lists must have been sorted alike. A field that the rows
// show has to be compared here too, or a background check that changes it would leave the old
// value on screen.
bool ListingsEqual(const std::vector<SftpEntry>& a, const std::vector<SftpEntry>& b) {
  if (&a == &b) return true;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].dir != b[i].dir || a[i].size != b[i].size || a[i].mode != b[i].mode ||
        a[i].isSymlink() != b[i].isSymlink()) {
      return false;
    }
  }
  return true;
}

// Looks for words in the error text, whatever their case. A match adds an explanation below the
// error in the banner and changes nothing else.
bool NeedsFileServiceHint(const std::string& error) {
  const QString text = Q(error).toLower();
  return text.contains("deadline") || text.contains("connection refused") || text.contains("handshake");
}

bool IsChangeRefused(const std::string& error) { return Q(error).toLower().contains("permission denied"); }

// The cache reads the time through the page's clock, taken from d_, so d_ has to be declared ahead
// of cache_ in the class.
RemoteFilesPage::RemoteFilesPage(RemoteFilesDeps deps, QWidget* parent)
    : QWidget(parent), d_(std::move(deps)), cache_([clock = &d_.clock] { return clock->Now(); }) {
  setObjectName("remote-files-page");
  setFocusPolicy(Qt::StrongFocus);
  setAcceptDrops(true);
  const bridge::PeerInfo& p = d_.peer;
  // The first address present wins: the name, then IPv4, then IPv6. The requests that list, check,
  // change or transfer files are sent to this host.
  host_ = !p.fqdn.empty() ? p.fqdn : !p.ipv4.empty() ? p.ipv4 : p.ipv6;
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  Rebuild();
  // Init can call the backend and the title callback. Going through the clock keeps that out of
  // the constructor, where the owner does not have its page yet.
  d_.clock.After(milliseconds(0), [this] {
    setFocus();
    Init();
  });
}

// The pending tick holds a bare pointer to the page, so it must not outlive it.
RemoteFilesPage::~RemoteFilesPage() { d_.clock.Cancel(speed_timer_); }

bool RemoteFilesPage::isWindowsPeer() const {
  const QString os = Q(d_.peer.os).toLower();
  // "darwin" itself contains "win", hence the second test.
  return os.contains("win") && !os.contains("darwin");
}

// Reopens the remembered folder where possible. On Windows the drive has to be found first, so the
// check of the folder runs as the continuation of the drive probe; elsewhere it runs at once.
void RemoteFilesPage::Init() {
  const std::string last = d_.prefs.getLastFilesPath(d_.peer.id);
  if (last.empty()) return DefaultStart();
  const auto tryStart = [this, last] {
    QPointer<RemoteFilesPage> self = this;
    d_.backend.sftpStat(host_, last, kStatLimit, [self, last](bridge::SftpStatResult s) {
      if (!self) return;
      // Only a definite "does not exist" leads to the default start. When the check itself fails,
      // the folder is still requested, so that the listing either works or shows its own error.
      if (s.ok && !s.exists) return self->DefaultStart();
      self->refresh(last);
    });
  };
  if (!isWindowsPeer()) return tryStart();
  const std::optional<std::string> letter = DriveLetterFromPath(last);
  // Without a drive letter there is nothing to look up among the probed drives, so the remembered
  // path is not tried.
  if (!letter) return DefaultStart();
  probeWindowsDrives(false, [this, last, letter, tryStart] {
    if (std::find(drives_.begin(), drives_.end(), *letter) != drives_.end()) return tryStart();
    // The drive is not among those found. Forgetting the path spares the next start the same
    // attempt.
    d_.prefs.setLastFilesPath(d_.peer.id, "");
    DefaultStart();
  });
}

void RemoteFilesPage::DefaultStart() {
  if (isWindowsPeer()) return probeWindowsDrives();
  refresh(std::string());
}

// Without a path, reloads the current folder. A fresh cached listing is shown at once and checked
// in the background; otherwise the page goes into loading until the peer answers. `force` skips
// reading the cache, but the answer is stored all the same.
void RemoteFilesPage::refresh(std::optional<std::string> path, bool force) {
  const std::string target = path.value_or(current_);
  if (isWindowsPeer() && target.empty()) return probeWindowsDrives(force);
  // One foreground listing runs at a time. Requests made meanwhile are dropped, cached folders
  // included, so a late answer cannot replace a folder opened after it.
  if (loading_) return;
  if (!force) {
    if (std::optional<CachedListing> cached = cache_.getListing(d_.peer.id, target)) {
      error_.reset();
      ShowListing(*cached);
      Revalidate(target);
      return;
    }
  }
  loading_ = true;
  error_.reset();
  Rebuild();
  QPointer<RemoteFilesPage> self = this;
  d_.backend.sftpList(host_, target, [self, target](bridge::SftpListResult r) {
    if (!self) return;
    self->loading_ = false;
    if (r.ok) {
      // The empty braces stand for the fetch time, which putListing sets on the copy it keeps.
      const CachedListing listing{r.path, r.parent, r.entries, {}, r.readOnly};
      // Stored under the path asked for, while ShowListing takes the path reported. After a
      // request for "~" the entry's key is "~" but the current folder is the one the peer named.
      self->cache_.putListing(self->d_.peer.id, target, listing);
      self->ShowListing(listing);
      // Remembers the reported path rather than the requested one, since Init looks for a drive
      // letter in it on Windows. A failed listing leaves the remembered folder as it was.
      self->d_.prefs.setLastFilesPath(self->d_.peer.id, r.path);
    } else {
      // A failure without text gets a general message, as the banner would otherwise be blank.
      self->error_ = r.error.empty() ? Texts(self).filesListingFailed().toStdString() : r.error;
      self->Rebuild();
    }
  });
}

void RemoteFilesPage::ShowListing(const CachedListing& listing) {
  current_ = listing.path;
  parent_ = listing.parent;
  // The cache holds entries in the peer's order, so they are sorted here each time a listing is
  // shown.
  entries_ = SortEntries(listing.entries);
  read_only_ = listing.readOnly;
  Rebuild();
  NotifyTitle();
}

// Asks the peer again for a folder already shown from the cache, without entering the loading
// state. The page is touched only if the answer differs and the user is still in that folder.
void RemoteFilesPage::Revalidate(const std::string& path) {
  const milliseconds startedAt = d_.clock.Now();
  QPointer<RemoteFilesPage> self = this;
  d_.backend.sftpList(host_, path, [self, path, startedAt](bridge::SftpListResult r) {
    if (!self) return;
    // Only logged: the cached listing stays on screen and no error banner replaces it.
    if (!r.ok) return util::Log().Warning("background revalidate failed: " + r.error);
    const std::optional<CachedListing> existing = self->cache_.peekListing(self->d_.peer.id, path);
    // Something newer was stored while this request was under way. If it began at 5000 ms and a
    // forced reload was stored at 5200 ms, this answer may be older and is dropped.
    if (existing && existing->fetchedAt > startedAt) return;
    self->cache_.putListing(self->d_.peer.id, path, {r.path, r.parent, r.entries, {}, r.readOnly});
    // The user has moved on: kept for the next visit, not shown.
    if (r.path != self->current_) return;
    std::vector<SftpEntry> sorted = SortEntries(r.entries);
    // Skipping the rebuild when nothing changed keeps the existing list widget, and with it the
    // scroll position.
    if (ListingsEqual(sorted, self->entries_) && r.readOnly == self->read_only_) return;
    self->parent_ = r.parent;
    self->entries_ = std::move(sorted);
    self->read_only_ = r.readOnly;
    self->Rebuild();
    self->NotifyTitle();
  });
}

// Finds the peer's drives by checking "/X:/" for each of the 26 letters, or takes the list from
// the cache unless forced. `then` runs once the drives are known, including when none was found.
void RemoteFilesPage::probeWindowsDrives(bool force, std::function<void()> then) {
  // A call made during a running probe is dropped, and its `then` is not called.
  if (probing_) return;
  const auto finished = [then] {
    if (then) then();
  };
  if (!force) {
    if (std::optional<std::vector<std::string>> cached = cache_.getDrives(d_.peer.id)) {
      // The picker already shows this list, so nothing is redrawn and `then` runs right away.
      if (current_.empty() && drives_ == *cached) return finished();
      drives_ = *cached;
      current_.clear();
      parent_.clear();
      entries_.clear();
      error_.reset();
      drive_picked_ = false;
      Rebuild();
      NotifyTitle();
      return finished();
    }
  }
  probing_ = true;
  error_.reset();
  drives_.clear();
  drive_picked_ = false;
  Rebuild();
  // Shared by the 26 callbacks, which run after this function has returned and may outlast the
  // page.
  auto found = std::make_shared<std::vector<std::string>>();
  auto left = std::make_shared<int>(26);
  QPointer<RemoteFilesPage> self = this;
  // Sets the order of the requests, with A and B last. The display order does not depend on it,
  // because the letters found are sorted.
  std::string letters = "CDEFGHIJKLMNOPQRSTUVWXYZAB";
  for (char c : letters) {
    const std::string letter(1, c);
    d_.backend.sftpStat(host_, "/" + letter + ":/", kDriveProbeLimit,
                        [self, letter, found, left, finished](bridge::SftpStatResult s) {
                          if (s.ok && s.exists) {
                            found->push_back(letter);
                            // Answers can come in any order. Sorting after each one keeps the
                            // tiles alphabetical while they appear one by one.
                            std::sort(found->begin(), found->end());
                            if (self) {
                              self->drives_ = *found;
                              self->Rebuild();
                            }
                          }
                          // Failed and negative answers count too, so the count goes from 26 to 0
                          // exactly once per probe and the code below runs for the last answer.
                          // The decrement stands first so that it happens even when the page is
                          // gone.
                          if (--*left > 0 || !self) return;
                          self->probing_ = false;
                          // An empty result is not put in the cache, so a retry probes again
                          // instead of repeating it.
                          if (found->empty()) {
                            self->drives_.clear();
                            self->error_ = Texts(self).filesNoDrivesReachable().toStdString();
                            self->Rebuild();
                            return finished();
                          }
                          self->cache_.putDrives(self->d_.peer.id, *found);
                          self->drives_ = *found;
                          // If the user clicked the tile while the probe was still running, that
                          // click has already asked for the folder and no second request is made.
                          if (found->size() == 1 && !self->drive_picked_) {
                            // A single drive opens by itself.
                            self->refresh("/" + found->front() + ":/");
                            return finished();
                          }
                          self->current_.clear();
                          self->parent_.clear();
                          self->entries_.clear();
                          self->Rebuild();
                          self->NotifyTitle();
                          finished();
                        });
  }
}

bool RemoteFilesPage::canGoUp() const {
  if (current_.empty()) return false;
  // A drive root counts as having something above it, namely the drive picker, whatever parent the
  // peer reports.
  if (isWindowsPeer() && IsDriveRoot(current_)) return true;
  // A folder that is its own parent, as "/" may be reported, has nowhere to go up to.
  return !parent_.empty() && parent_ != current_;
}

void RemoteFilesPage::goUp() {
  // Goes back to the picker with the drives already in memory; no request is sent.
  if (isWindowsPeer() && IsDriveRoot(current_)) {
    current_.clear();
    parent_.clear();
    entries_.clear();
    Rebuild();
    NotifyTitle();
    return;
  }
  if (!parent_.empty() && parent_ != current_) refresh(parent_);
}

void RemoteFilesPage::openEntry(const SftpEntry& entry) {
  if (entry.dir) return refresh(JoinPath(current_, entry.name));
  download(entry);
}

void RemoteFilesPage::NotifyTitle() {
  if (!d_.onTitleChanged) return;
  const QString name = Q(d_.peer.displayName()) + QStringLiteral(" — Velmora");
  d_.onTitleChanged(current_.empty() ? name : Q(current_) + QStringLiteral(" — ") + name);
}

// Filters a copy and leaves entries_ whole. Showing hidden names therefore needs no new listing,
// and NewContent can tell an empty folder from one that has only hidden entries.
std::vector<SftpEntry> RemoteFilesPage::VisibleEntries() const {
  if (show_hidden_) return entries_;
  std::vector<SftpEntry> out;
  for (const SftpEntry& e : entries_) {
    if (!e.name.starts_with(".")) out.push_back(e);
  }
  return out;
}

// Transfers.

std::string RemoteFilesPage::NewTransferId() {
  // Two transfers started in the same microsecond still get different ids unless the draws are
  // equal. Progress, cancelling and removal all find their row by this id.
  const uint32_t draw = random_();
  return "sftp-" + std::to_string(NowMicros()) + "-" + std::to_string(draw);
}

// Pairs with RemoveRow, which must get the same remote path; otherwise the entry stays marked busy
// and cannot be opened or transferred again.
void RemoteFilesPage::AddRow(const std::string& remote, TransferRow row) {
  busy_.insert(remote);
  // Both times start out equal, so the first speed is measured from the start of the transfer.
  row.startedAt = row.sampledAt = d_.clock.Now();
  transfers_.push_back(std::move(row));
  // Once a second: the speed of the last second of each row.
  if (speed_timer_ == 0) speed_timer_ = d_.clock.After(kSpeedWindow, [this] { SampleSpeeds(); });
  Rebuild();
}

void RemoteFilesPage::SampleSpeeds() {
  // Zero means that no tick is pending. It is cleared before the early return, so the ticking
  // stops with the last row and the next AddRow can start it again.
  speed_timer_ = 0;
  if (transfers_.empty()) return;
  const milliseconds now = d_.clock.Now();
  for (TransferRow& r : transfers_) {
    // A row younger than a second is skipped and keeps its first sample. Added 0.4 s before a
    // tick, it waits for the next one; 2800 bytes by then, over 1.4 s, make 2000 bytes per second.
    if (now - r.startedAt < kSpeedWindow) continue;
    const double seconds = std::chrono::duration<double>(now - r.sampledAt).count();
    // A byte count that went down gives 0 instead of a negative speed.
    if (seconds > 0) r.rate = std::max(0.0, static_cast<double>(r.bytes - r.sampledBytes) / seconds);
    r.sampledAt = now;
    r.sampledBytes = r.bytes;
  }
  Rebuild();
  speed_timer_ = d_.clock.After(kSpeedWindow, [this] { SampleSpeeds(); });
}

void RemoteFilesPage::RemoveRow(const std::string& remote, const std::string& id) {
  busy_.erase(remote);
  std::erase_if(transfers_, [&id](const TransferRow& r) { return r.id == id; });
  Rebuild();
}

// Reports whose id matches no row are ignored, such as one that arrives after the row was removed.
void RemoteFilesPage::OnProgress(const bridge::SftpTransferProgress& p) {
  for (TransferRow& r : transfers_) {
    if (r.id != p.id) continue;
    r.bytes = p.bytes;
    r.total = p.total;
    Rebuild();
    return;
  }
}

QString RemoteFilesPage::TransferFigures(const TransferRow& row) {
  QString text = kit::formatBytes(row.bytes);
  // A negative total means the size is not known, and the bytes so far stand alone. A total of 0
  // is shown, but has no percentage because it cannot be divided by.
  if (row.total >= 0) text += QStringLiteral(" / ") + kit::formatBytes(row.total);
  if (row.total >= 1) {
    const double value = std::clamp(static_cast<double>(row.bytes) / static_cast<double>(row.total), 0.0, 1.0);
    // The cast cuts off the fraction, so 512 of 2048 bytes reads 25% and 999 of 1000 reads 99%.
    // 100% appears once the bytes reach the total.
    text += QStringLiteral("\n") + QString::number(static_cast<int>(value * 100)) + QStringLiteral("%");
  }
  if (row.rate) text += QStringLiteral("\n") + kit::formatRateValue(*row.rate) + QStringLiteral("/s");
  return text;
}

// Leaves a message about a finished transfer, failed ones included. Callers return before this for
// a cancelled transfer, which leaves no message.
void RemoteFilesPage::Record(const std::string& id, const std::string& name, bool upload, bool ok, int64_t size,
                             const std::string& savedPath, const std::string& error) {
  (void)id;
  const int64_t micros = NowMicros();
  state::FileMessage m;
  m.id = std::string(upload ? "sftp-up:" : "sftp-dl:") + std::to_string(micros) + ":" + name;
  m.peerId = d_.peer.id;
  m.peerLabel = d_.peer.displayName();
  m.direction = upload ? state::MessageDirection::send : state::MessageDirection::receive;
  m.kind = upload ? state::MessageKind::sent : ok ? state::MessageKind::saved : state::MessageKind::incoming;
  // Keeps what follows the last slash: "/srv/a.txt" becomes "a.txt". Without a slash rfind gives
  // npos, and adding 1 wraps it to 0, so the name stays whole.
  m.name = name.substr(name.rfind('/') + 1);
  m.size = size;
  m.ts = util::Timestamp{micros, false};
  // The saved path and the error exclude each other: success clears the error, failure clears the
  // path.
  m.savedPath = ok ? savedPath : "";
  m.error = ok ? "" : error;
  m.status = state::MessageStatus::sent;
  d_.backend.addFileMessage(std::move(m));
}

// An empty path is the drive picker or a page with no folder yet, where there is nothing to create
// or rename in.
bool RemoteFilesPage::canChange() const { return !current_.empty() && !read_only_; }

// Upload can be ruled out on its own, in folders where the peer turned an upload down, while the
// other changes stay on offer.
bool RemoteFilesPage::canUpload() const { return canChange() && !refusedUploads_.contains(current_); }

void RemoteFilesPage::uploadHere() {
  if (!canUpload()) return;
  d_.dialogs.openFile(this).Then(this, [this](halvern::Result<kit::ChosenPath> p) {
    if (p.ok() && *p) uploadFiles({**p}, current_);
  });
}

void RemoteFilesPage::uploadFiles(std::vector<std::string> localPaths, std::string folder) {
  UploadNext(std::make_shared<std::vector<std::string>>(std::move(localPaths)), std::move(folder), 0, false);
}

// Uploads one file and starts the next from its completion, so the files of one call never run
// side by side. The folder is fixed at the start: moving elsewhere meanwhile does not redirect the
// rest. `anyOk` carries along whether any upload has succeeded.
void RemoteFilesPage::UploadNext(std::shared_ptr<std::vector<std::string>> files, std::string folder, size_t index,
                                 bool anyOk) {
  if (index >= files->size()) {
    // Reloads once at the end rather than after each file, and not at all when nothing arrived or
    // the user has left the folder.
    if (anyOk && current_ == folder) refresh(folder);
    return;
  }
  const std::string local = (*files)[index];
  const std::string name = local.substr(local.rfind('/') + 1);
  const std::string remote = JoinPath(folder, name);
  // This remote file already has a transfer under way, so it is passed over and the rest goes on.
  if (busy_.contains(remote)) return UploadNext(files, folder, index + 1, anyOk);
  const std::string id = NewTransferId();
  AddRow(remote, {id, name, false});
  QPointer<RemoteFilesPage> self = this;
  d_.backend.sftpUpload(
      host_, local, [self](const bridge::SftpTransferProgress& p) { if (self) self->OnProgress(p); }, remote, id,
      [self, files, folder, index, anyOk, local, name, remote, id](bridge::SftpTransferResult r) {
        if (!self) return;
        // Cancelling concerns this file alone. It leaves no message or notice, and the next file
        // still starts.
        if (r.cancelled) {
          self->RemoveRow(remote, id);
          return self->UploadNext(files, folder, index + 1, anyOk);
        }
        const QFileInfo file(Q(local));
        // A failed upload is recorded with the size of the local file, or 0 if that can no longer
        // be read.
        const int64_t size = r.ok ? r.bytes : (file.isFile() && file.isReadable() ? file.size() : 0);
        // The message names the remote path the file went to.
        self->Record(id, remote, true, r.ok, size, remote, r.error);
        if (r.ok) {
          kit::showInfoSnackBar(self, Texts(self).filesUploadedTo(Q(remote)));
          // The final refresh would otherwise find the listing still fresh and first show the
          // folder without the new file. It is dropped even if the user has left, so that a later
          // visit asks the peer.
          self->cache_.invalidateListing(self->d_.peer.id, folder);
        } else {
          kit::showErrorSnackBar(self, Q(r.error));
          // Not offered again where the peer said no.
          if (IsChangeRefused(r.error)) self->refusedUploads_.insert(folder);
        }
        // Comes before the next upload, so that the busy mark is gone if the same name appears
        // again in the list.
        self->RemoveRow(remote, id);
        self->UploadNext(files, folder, index + 1, anyOk || r.ok);
      });
}

void RemoteFilesPage::download(const SftpEntry& entry) {
  const std::string remote = JoinPath(current_, entry.name);
  if (busy_.contains(remote)) return;
  QPointer<RemoteFilesPage> self = this;
  d_.dialogs.saveFile(this, Q(entry.name)).Then(this, [self, entry, remote](halvern::Result<kit::ChosenPath> chosen) {
    // The busy test is repeated because the same file may have started downloading while the
    // dialog was open. A dismissed dialog is a good result without a path, so both have to be
    // checked.
    if (!self || !chosen.ok() || !*chosen || self->busy_.contains(remote)) return;
    const std::string local = **chosen;
    const std::string id = self->NewTransferId();
    self->AddRow(remote, {id, entry.name, true});
    self->d_.backend.sftpDownload(
        self->host_, local, [self](const bridge::SftpTransferProgress& p) { if (self) self->OnProgress(p); }, remote,
        id, [self, entry, remote, local, id](bridge::SftpTransferResult r) {
          if (!self) return;
          if (r.cancelled) return self->RemoveRow(remote, id);
          // A failed download is recorded with the size from the listing, since no reliable byte
          // count came back.
          self->Record(id, entry.name, false, r.ok, r.ok ? r.bytes : entry.size, local, r.error);
          if (r.ok) {
            kit::showInfoSnackBar(self, Texts(self).filesDownloadedName(Q(entry.name)));
          } else {
            kit::showErrorSnackBar(self, Q(r.error));
          }
          self->RemoveRow(remote, id);
        });
  });
}

// Only asks for the cancel. The row stays, with its button disabled, until the transfer's own
// completion removes it.
void RemoteFilesPage::cancelTransfer(const std::string& id) {
  const auto row = std::find_if(transfers_.begin(), transfers_.end(), [&id](const TransferRow& r) { return r.id == id; });
  if (row == transfers_.end() || row->cancelling) return;
  row->cancelling = true;
  Rebuild();
  QPointer<RemoteFilesPage> self = this;
  d_.backend.sftpCancel(id, [self, id](bool confirmed) {
    // The backend did not confirm, so the button is enabled again for another try. If the transfer
    // has ended meanwhile, its row is gone and nothing is reported.
    if (!self || confirmed) return;
    for (TransferRow& r : self->transfers_) {
      if (r.id != id) continue;
      r.cancelling = false;
      self->Rebuild();
      kit::showErrorSnackBar(self, Texts(self).filesTransferCancelFailed());
    }
  });
}

void RemoteFilesPage::deleteEntry(const SftpEntry& entry) {
  const l10n::AppLocalizations& t = Texts(this);
  // Worked out before the question is asked, so the answer applies to the entry named in the
  // dialog.
  const std::string remote = JoinPath(current_, entry.name);
  kit::ConfirmDialog::Ask(this, {t.filesDeleteTitle(Q(entry.name)), entry.dir ? t.filesDeleteDirBody() : t.filesDeleteFileBody(),
                                 t.actionDelete(), true})
      .Then(this, [this, entry, remote](halvern::Result<bool> yes) {
        if (!yes.ok() || !*yes) return;
        QPointer<RemoteFilesPage> self = this;
        // `entry.dir` is passed as the `recursive` argument: a folder is deleted with its
        // contents, a file by itself.
        d_.backend.sftpDelete(host_, entry.dir, remote, [self](ErrorText error) {
          if (!self) return;
          if (error) return kit::showErrorSnackBar(self, Q(*error));
          self->cache_.invalidateListing(self->d_.peer.id, self->current_);
          self->refresh();
        });
      });
}

// Returns at once; `then` runs later with the trimmed text, and only if the dialog is accepted.
// Blank input arrives as an empty string, which the callers ignore. The dialog deletes itself when
// closed.
void RemoteFilesPage::AskName(const QString& title, const QString& hint, const QString& confirm, const QString& initial,
                              std::function<void(std::string)> then) {
  auto* dialog = new QInputDialog(this);
  dialog->setObjectName("files-name-dialog");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(title);
  dialog->setLabelText(hint);
  dialog->setTextValue(initial);
  dialog->setOkButtonText(confirm);
  dialog->setCancelButtonText(Texts(this).actionCancel());
  connect(dialog, &QInputDialog::textValueSelected, this,
          [then = std::move(then)](const QString& text) { then(text.trimmed().toStdString()); });
  dialog->open();
}

// With `typed` the dialog is skipped, but the name goes through the same trimming and checks. An
// empty or unchanged name sends no request.
void RemoteFilesPage::renameEntry(const SftpEntry& entry, std::optional<std::string> typed) {
  const auto apply = [this, entry](std::string name) {
    if (name.empty() || name == entry.name) return;
    QPointer<RemoteFilesPage> self = this;
    // The new path goes first and the old one second. Both are plain strings, so swapping them
    // would still compile.
    d_.backend.sftpRename(host_, JoinPath(current_, name), JoinPath(current_, entry.name), [self](ErrorText error) {
      if (!self) return;
      if (error) return kit::showErrorSnackBar(self, Q(*error));
      self->cache_.invalidateListing(self->d_.peer.id, self->current_);
      self->refresh();
    });
  };
  if (typed) return apply(QString::fromStdString(*typed).trimmed().toStdString());
  const l10n::AppLocalizations& t = Texts(this);
  AskName(t.filesButtonRename(), t.filesRenameHint(), t.filesButtonRename(), Q(entry.name), apply);
}

// Like renameEntry, takes the name directly or through the dialog. A blank name creates nothing.
void RemoteFilesPage::makeFolder(std::optional<std::string> typed) {
  const auto apply = [this](std::string name) {
    if (name.empty()) return;
    QPointer<RemoteFilesPage> self = this;
    d_.backend.sftpMkdir(host_, JoinPath(current_, name), [self](ErrorText error) {
      if (!self) return;
      if (error) return kit::showErrorSnackBar(self, Q(*error));
      self->cache_.invalidateListing(self->d_.peer.id, self->current_);
      self->refresh();
    });
  };
  if (typed) return apply(QString::fromStdString(*typed).trimmed().toStdString());
  const l10n::AppLocalizations& t = Texts(this);
  AskName(t.filesMenuNewFolder(), t.filesNewFolderHint(), t.filesButtonCreate(), QString(), apply);
}

// Layout.

void RemoteFilesPage::Rebuild() {
  // Rebuild is often called from a click on a widget inside the old body. Deleting that body at
  // once would destroy the sender in the middle of its signal, so it is hidden now and deleted by
  // the event loop.
  if (body_ != nullptr) {
    body_->hide();
    body_->deleteLater();
  }
  body_ = new QWidget;
  auto* column = new QVBoxLayout(body_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(NewAppBar());
  if (!current_.empty()) column->addWidget(NewBreadcrumbs());
  if (!transfers_.empty()) column->addWidget(NewTransfersPanel());
  column->addWidget(NewContent(), 1);
  if (canUpload()) {
    auto* upload = new QPushButton(kit::MakeIcon(kit::Icon::kFileUpload, QColor(kit::CurrentRoles().onPrimary), 18),
                                   Texts(this).filesButtonUpload());
    upload->setObjectName("files-upload");
    upload->setProperty(kit::kKindProperty, "filled");
    upload->setEnabled(!loading_);
    connect(upload, &QPushButton::clicked, this, &RemoteFilesPage::uploadHere);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 16, 16);
    row->addStretch(1);
    row->addWidget(upload);
    column->addLayout(row);
  }
  if (drop_hover_) {
    const kit::ThemeRoles& roles = kit::CurrentRoles();
    auto* overlay = new QLabel(Texts(this).filesDropUploadHint(), body_);
    overlay->setObjectName("files-drop-overlay");
    overlay->setAlignment(Qt::AlignCenter);
    overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    overlay->setStyleSheet(QString("background: %1; border: 2px solid %2; border-radius: 10px; color: %2;")
                               .arg(Tint(roles.primary, 0.12), QColor(roles.primary).name()));
    // The overlay lies on top of the body, outside its layout. The new body has no size yet, so
    // the page's own is used: 800 by 600 gives an overlay of 776 by 576.
    overlay->setGeometry(rect().adjusted(12, 12, -12, -12));
    overlay->raise();
  }
  column_->addWidget(body_);
  body_->show();
}

QWidget* RemoteFilesPage::NewAppBar() {
  const l10n::AppLocalizations& t = Texts(this);
  auto* bar = new QWidget;
  bar->setObjectName("files-app-bar");
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(12, 8, 8, 8);
  auto* title = new QLabel(t.filesTitle(Q(d_.peer.displayName())));
  title->setObjectName("files-title");
  QFont f = title->font();
  f.setPixelSize(17);
  f.setBold(true);
  title->setFont(f);
  title->setAlignment(Qt::AlignCenter);
  // Lets a long peer name be clipped instead of forcing the window wider.
  title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(title, 1);
  const auto button = [&](kit::Icon icon, const QString& tip, const char* name, std::function<void()> fn) {
    QPushButton* b = kit::NewIconButton(icon, 20);
    b->setObjectName(name);
    b->setToolTip(tip);
    connect(b, &QPushButton::clicked, this, std::move(fn));
    row->addWidget(b);
    return b;
  };
  if (isWindowsPeer()) {
    button(kit::Icon::kHome, t.filesTooltipHome(), "files-home", [this] { refresh("~"); })->setEnabled(!loading_);
    button(kit::Icon::kStorage, t.filesTooltipPickDrive(), "files-drives", [this] { probeWindowsDrives(true); })
        ->setEnabled(!loading_);
  } else {
    button(kit::Icon::kHome, t.filesTooltipHome(), "files-home", [this] { refresh("~"); })->setEnabled(!loading_);
  }
  button(kit::Icon::kRefresh, t.actionRefresh(), "files-refresh", [this] {
    // At the picker a refresh means probing the drives again; in a folder it means a listing that
    // bypasses the cache.
    if (isWindowsPeer() && current_.empty()) return probeWindowsDrives(true);
    refresh(std::nullopt, true);
  })->setEnabled(!loading_ && !probing_);
  auto* more = new QToolButton;
  more->setObjectName("files-more");
  more->setToolTip(t.actionMore());
  more->setAutoRaise(true);
  more->setIcon(kit::MakeIcon(kit::Icon::kMoreVert, QColor(kit::CurrentRoles().onSurfaceVariant), 20));
  more->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(more);
  // Actions that are not possible here are left out of the menu, not greyed. The menu is made anew
  // with each Rebuild, so it follows the current folder.
  if (canChange()) connect(menu->addAction(t.filesMenuNewFolder()), &QAction::triggered, this, [this] { makeFolder(); });
  if (canUpload()) connect(menu->addAction(t.filesMenuUploadHere()), &QAction::triggered, this, &RemoteFilesPage::uploadHere);
  QAction* hidden = menu->addAction(t.filesMenuShowHidden());
  hidden->setCheckable(true);
  hidden->setChecked(show_hidden_);
  connect(hidden, &QAction::triggered, this, [this] {
    show_hidden_ = !show_hidden_;
    Rebuild();
  });
  more->setMenu(menu);
  row->addWidget(more);
  return bar;
}

QWidget* RemoteFilesPage::NewBreadcrumbs() {
  const l10n::AppLocalizations& t = Texts(this);
  auto* bar = new QWidget;
  bar->setObjectName("files-crumbs");
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(8, 0, 8, 4);
  row->setSpacing(2);
  QPushButton* up = kit::NewIconButton(kit::Icon::kArrowUpward, 18);
  up->setObjectName("files-up");
  up->setToolTip(t.filesTooltipUp());
  up->setEnabled(canGoUp());
  connect(up, &QPushButton::clicked, this, [this] { goUp(); });
  row->addWidget(up);
  std::vector<std::pair<QString, std::string>> crumbs;
  if (current_.starts_with("/")) crumbs.emplace_back("/", "/");
  std::string target;
  for (const QString& part : Q(current_).split('/', Qt::SkipEmptyParts)) {
    // Each part extends the path before it, so a crumb opens its own level: "/srv/data" gives "/",
    // then "srv" for "/srv", then "data" for "/srv/data".
    target += "/" + part.toStdString();
    crumbs.emplace_back(part, target);
  }
  for (size_t i = 0; i < crumbs.size(); ++i) {
    // No arrow follows the leading "/", which already reads as a separator.
    if (i > 0 && crumbs[i - 1].first != "/") row->addWidget(kit::NewIconLabel(kit::Icon::kChevronRight, 14, kit::kOnSurfaceVariant));
    auto* crumb = new QPushButton(crumbs[i].first);
    crumb->setProperty(kit::kKindProperty, "text");
    QFont mono = kit::Monospaced(crumb->font());
    mono.setBold(i + 1 == crumbs.size());
    crumb->setFont(mono);
    const std::string to = crumbs[i].second;
    connect(crumb, &QPushButton::clicked, this, [this, to] { refresh(to); });
    row->addWidget(crumb);
  }
  row->addStretch(1);
  return bar;
}

QWidget* RemoteFilesPage::NewTransfersPanel() {
  const l10n::AppLocalizations& t = Texts(this);
  const kit::ThemeRoles& roles = kit::CurrentRoles();
  auto* panel = new QFrame;
  panel->setObjectName("sftp-active-transfers");
  panel->setStyleSheet(QString("#sftp-active-transfers { background: %1; }").arg(Tint(roles.surfaceContainerHighest, 0.35)));
  panel->setMaximumHeight(216);
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(12, 6, 12, 6);
  for (const TransferRow& r : transfers_) {
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel;
    icon->setPixmap(kit::IconPixmap(r.isDownload ? kit::Icon::kFileDownload : kit::Icon::kFileUpload,
                                    QColor(roles.primary), 20));
    row->addWidget(icon);
    auto* middle = new QVBoxLayout;
    auto* name = new QLabel((r.isDownload ? t.filesDownloading() : t.filesUploading()) + ": " + Q(r.name));
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    middle->addWidget(name);
    auto* bar = new QProgressBar;
    bar->setObjectName(Q("sftp-progress-" + r.id));
    bar->setFixedHeight(4);
    bar->setTextVisible(false);
    // Progress is shown in thousandths: 1536 of 2048 bytes sets 750. Without a usable total the
    // range 0 to 0 makes Qt show a moving busy bar.
    if (r.total >= 1) {
      bar->setRange(0, 1000);
      bar->setValue(static_cast<int>(std::clamp(static_cast<double>(r.bytes) / r.total, 0.0, 1.0) * 1000));
    } else {
      bar->setRange(0, 0);
    }
    middle->addWidget(bar);
    row->addLayout(middle, 1);
    QPushButton* cancel = kit::NewIconButton(r.cancelling ? kit::Icon::kSchedule : kit::Icon::kClose, 18);
    cancel->setObjectName(Q("sftp-cancel-" + r.id));
    cancel->setToolTip(t.filesCancelTransfer());
    cancel->setEnabled(!r.cancelling);
    // Copied because the row it comes from may be gone from the vector by the time of the click.
    const std::string id = r.id;
    connect(cancel, &QPushButton::clicked, this, [this, id] { cancelTransfer(id); });
    row->addWidget(cancel);
    auto* figures = new QLabel(TransferFigures(r));
    figures->setObjectName(Q("sftp-figures-" + r.id));
    figures->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    figures->setMinimumWidth(130);
    row->addWidget(figures);
    column->addLayout(row);
  }
  return panel;
}

// Reads error_ without a test, so it must be set; NewContent calls this only then.
QWidget* RemoteFilesPage::NewErrorBanner() {
  const l10n::AppLocalizations& t = Texts(this);
  auto* box = new QFrame;
  box->setObjectName("files-error");
  box->setStyleSheet(QString("#files-error { background: %1; border: 1px solid %2; border-radius: 10px; }")
                         .arg(Tint(kErrorTint, 0.08), Tint(kErrorTint, 0.28)));
  auto* column = new QVBoxLayout(box);
  auto* row = new QHBoxLayout;
  auto* icon = new QLabel;
  icon->setPixmap(kit::IconPixmap(kit::Icon::kError, QColor(kErrorTint), 20));
  row->addWidget(icon, 0, Qt::AlignTop);
  auto* text = new QLabel(Q(*error_));
  text->setObjectName("files-error-text");
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(text, 1);
  column->addLayout(row);
  if (NeedsFileServiceHint(*error_)) {
    auto* hint = new QLabel(t.filesMeshFsUnavailable());
    hint->setObjectName("files-error-hint");
    hint->setWordWrap(true);
    hint->setProperty(kit::kColorProperty, kit::kOnSurfaceVariant);
    column->addWidget(hint);
  }
  auto* retry = new QPushButton(kit::MakeIcon(kit::Icon::kRefresh, QColor(kit::CurrentRoles().onPrimary), 18),
                                t.actionRetry());
  retry->setObjectName("files-retry");
  retry->setProperty(kit::kKindProperty, "filled");
  connect(retry, &QPushButton::clicked, this, [this] {
    if (isWindowsPeer() && current_.empty()) return probeWindowsDrives();
    refresh();
  });
  column->addWidget(retry, 0, Qt::AlignRight);
  auto* holder = new QWidget;
  auto* outer = new QVBoxLayout(holder);
  outer->setContentsMargins(16, 16, 16, 16);
  outer->addWidget(box);
  outer->addStretch(1);
  return holder;
}

QWidget* RemoteFilesPage::NewDrivePicker() {
  const l10n::AppLocalizations& t = Texts(this);
  if (drives_.empty()) {
    return new kit::InfoPlaceholder(kit::Icon::kStorage, t.filesNoDrivesDetected(), t.filesNoDrivesDetectedHint());
  }
  auto* picker = new QWidget;
  picker->setObjectName("files-drive-picker");
  auto* column = new QVBoxLayout(picker);
  column->setContentsMargins(24, 24, 24, 24);
  QLabel* heading = kit::NewTextLabel(t.filesPickDrive(), picker->font(), kit::kOnSurface);
  QFont f = heading->font();
  f.setPixelSize(18);
  f.setBold(true);
  heading->setFont(f);
  column->addWidget(heading);
  QLabel* hint = kit::NewTextLabel(t.filesPickDriveHint(), picker->font(), kit::kOnSurfaceVariant);
  hint->setWordWrap(true);
  column->addWidget(hint);
  auto* tiles = new QHBoxLayout;
  tiles->setSpacing(12);
  for (const std::string& letter : drives_) {
    auto* tile = new QPushButton(kit::MakeIcon(kit::Icon::kStorage, QColor(kit::CurrentRoles().primary), 28),
                                 Q(letter) + ":");
    tile->setObjectName(Q("files-drive-" + letter));
    tile->setFixedSize(132, 92);
    tile->setStyleSheet(QString("QPushButton { border: 1px solid %1; border-radius: 12px; background: %2; }")
                            .arg(QColor(kit::CurrentRoles().outlineVariant).name(),
                                 QColor(kit::CurrentRoles().surfaceContainerLow).name()));
    QFont bold = tile->font();
    bold.setBold(true);
    tile->setFont(bold);
    connect(tile, &QPushButton::clicked, this, [this, letter] {
      // Tells a probe still running that a drive was chosen by hand. It has to be set before the
      // probe's last answer comes in.
      drive_picked_ = true;
      refresh("/" + letter + ":/");
    });
    tiles->addWidget(tile);
  }
  tiles->addStretch(1);
  column->addLayout(tiles);
  // Tiles appear while other letters are still being checked; this line shows that more may
  // follow.
  if (probing_) column->addWidget(kit::NewTextLabel(t.filesScanningDrives(), picker->font(), kit::kOnSurfaceVariant));
  column->addStretch(1);
  return picker;
}

QWidget* RemoteFilesPage::NewEntryRow(const SftpEntry& entry) {
  const l10n::AppLocalizations& t = Texts(this);
  const kit::ThemeRoles& roles = kit::CurrentRoles();
  const std::string remote = JoinPath(current_, entry.name);
  const bool busy = busy_.contains(remote);
  // A busy entry gets two empty callbacks, so it can be neither opened nor dragged. Folders can be
  // opened but not dragged. The callbacks hold a copy of the entry, since entries_ may be replaced
  // while the row exists.
  auto* row = new TapRow(busy ? std::function<void()>() : [this, entry] { openEntry(entry); },
                         busy || entry.dir ? std::function<void()>() : [this, entry] { StartDrag(entry); });
  row->setObjectName(Q("files-row-" + entry.name));
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(16, 6, 12, 6);
  auto* icon = new QLabel;
  // The folder test comes first, so a link that the peer reports as a folder gets the folder icon.
  const kit::Icon glyph = entry.dir ? kit::Icon::kFolder : entry.isSymlink() ? kit::Icon::kLink : kit::Icon::kInsertDriveFile;
  icon->setPixmap(kit::IconPixmap(glyph, QColor(entry.dir ? roles.primary : roles.onSurfaceVariant), 22));
  line->addWidget(icon);
  auto* text = new QVBoxLayout;
  text->setSpacing(0);
  auto* name = new QLabel(Q(entry.name));
  name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  text->addWidget(name);
  auto* sub = new QLabel(entry.dir ? Q(entry.mode) : kit::formatBytes(entry.size) + " · " + Q(entry.mode));
  QFont mono = kit::Monospaced(sub->font());
  mono.setPixelSize(11);
  sub->setFont(mono);
  sub->setProperty(kit::kColorProperty, kit::kOnSurfaceVariant);
  text->addWidget(sub);
  line->addLayout(text, 1);
  // Ends here without a menu, which also keeps rename and delete away from a file being
  // transferred.
  if (busy) {
    line->addWidget(kit::NewIconLabel(kit::Icon::kSchedule, 18, kit::kOnSurfaceVariant));
    return row;
  }
  auto* more = new QToolButton;
  more->setAutoRaise(true);
  more->setText(QStringLiteral("…"));
  more->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(more);
  if (!entry.dir) connect(menu->addAction(t.filesRowDownload()), &QAction::triggered, this, [this, entry] { download(entry); });
  if (entry.dir) connect(menu->addAction(t.actionOpenFile()), &QAction::triggered, this, [this, entry] { openEntry(entry); });
  if (canChange()) {
    connect(menu->addAction(t.filesRowRename()), &QAction::triggered, this, [this, entry] { renameEntry(entry); });
    connect(menu->addAction(t.filesRowDelete()), &QAction::triggered, this, [this, entry] { deleteEntry(entry); });
  }
  more->setMenu(menu);
  line->addWidget(more);
  return row;
}

// The order of the tests decides what wins: an error hides the rest, then comes the drive picker,
// then loading, then an empty folder.
QWidget* RemoteFilesPage::NewContent() {
  const l10n::AppLocalizations& t = Texts(this);
  if (error_) return NewErrorBanner();
  if (isWindowsPeer() && current_.empty()) {
    if (probing_ && drives_.empty()) return new kit::InfoPlaceholder(kit::Icon::kStorage, t.filesDetectingDrives());
    return NewDrivePicker();
  }
  const std::vector<SftpEntry> visible = VisibleEntries();
  // While another folder loads, entries already on screen stay there; the placeholder appears only
  // when there is nothing to show.
  if (loading_ && visible.empty()) return new kit::InfoPlaceholder(kit::Icon::kRefresh, t.filesLoading());
  if (visible.empty()) {
    if (entries_.empty()) return new kit::InfoPlaceholder(kit::Icon::kFolderOff, t.filesEmptyFolder(), t.filesEmptyFolderHint());
    auto* only = new kit::InfoPlaceholder(kit::Icon::kFolderOff, t.filesOnlyHidden(), t.filesOnlyHiddenHint());
    only->setObjectName("files-only-hidden");
    return only;
  }
  auto* scroll = new QScrollArea;
  scroll->setObjectName("files-list");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* content = new QWidget;
  auto* list = new QVBoxLayout(content);
  list->setContentsMargins(0, 0, 0, 80);
  list->setSpacing(0);
  for (const SftpEntry& e : visible) list->addWidget(NewEntryRow(e));
  list->addStretch(1);
  scroll->setWidget(content);
  return scroll;
}

// Keys and drops.

void RemoteFilesPage::keyPressEvent(QKeyEvent* event) {
  const bool ctrl = event->modifiers() & Qt::ControlModifier;
  switch (event->key()) {
    case Qt::Key_W:
      if (!ctrl) break;
      if (d_.onClose) d_.onClose();
      return;
    case Qt::Key_F5:
    case Qt::Key_R:
      // F5 works alone, R only with Ctrl.
      if (event->key() == Qt::Key_R && !ctrl) break;
      if (loading_ || probing_) return;
      if (isWindowsPeer() && current_.empty()) return probeWindowsDrives(true);
      return refresh(std::nullopt, true);
    case Qt::Key_Backspace:
    case Qt::Key_Escape:
      if (canGoUp()) goUp();
      // The key is used up even when there is nowhere to go, so Escape does not reach the parent
      // widgets.
      return;
    case Qt::Key_H:
      if (!ctrl) break;
      show_hidden_ = !show_hidden_;
      Rebuild();
      return;
    case Qt::Key_N:
      if (!ctrl) break;
      if (canChange()) makeFolder();
      return;
    case Qt::Key_U:
      if (!ctrl) break;
      return uploadHere();
    default:
      break;
  }
  QWidget::keyPressEvent(event);
}

// The dragging_out_ test keeps a file dragged from this page from being dropped back onto it.
bool RemoteFilesPage::CanAcceptDrop() const { return canUpload() && !loading_ && !error_ && !dragging_out_; }

void RemoteFilesPage::StartDrag(const SftpEntry& entry) {
  const std::string remote = JoinPath(current_, entry.name);
  if (entry.dir || busy_.contains(remote) || dragging_out_) return;
  auto* mime = new QMimeData;
  const QJsonObject local{{"type", "remote-file"}, {"path", Q(remote)}};
  mime->setData(kRemoteFileMime, QJsonDocument(local).toJson(QJsonDocument::Compact));
  mime->setData(kXdsAtom, QByteArray::fromStdString(entry.name));
  QPointer<RemoteFilesPage> self = this;
  if (xds_) {
    xds_->Arm(entry.name, [self, entry, remote](const XdsTarget& target) {
      // The handler may run long after it was set. If the page is gone by then, it answers false
      // without starting a transfer.
      if (!self) return util::Pending<bool>::Ready(false);
      return self->runDragDownload(entry, remote, [target](int64_t) -> halvern::Result<std::unique_ptr<ByteSink>> {
        HV_ASSIGN_OR_RETURN(std::unique_ptr<PartFileSink> sink, PartFileSink::Open(target));
        return std::unique_ptr<ByteSink>(std::move(sink));
      });
    });
    // Runs inside the drag's own event loop, once the drag owns the selection.
    QTimer::singleShot(0, xds_.get(), [exporter = xds_.get()] {
      if (!exporter->PublishName()) util::Log().Warning("xds: no drag selection owner");
    });
  }
  // Set before exec, which blocks until the drag ends while other events go on being handled. It
  // blocks a second drag and drops onto the page.
  dragging_out_ = true;
  drop_hover_ = false;
  Rebuild();
  auto* drag = new QDrag(this);
  drag->setMimeData(mime);
  drag->exec(Qt::CopyAction);
  // The page may have been destroyed during exec, so no member may be touched before this test.
  if (!self) return;
  dragging_out_ = false;
  if (xds_) xds_->DisarmAfterDrop();
  Rebuild();
}

util::Pending<bool> RemoteFilesPage::runDragDownload(const SftpEntry& entry, const std::string& remote,
                                                     SinkProvider sinks) {
  // Another transfer holds this file. The refusal goes through the same export as a download that
  // fails at once, so it takes the usual failure path. No row was added, so none is removed and no
  // message is recorded.
  if (busy_.contains(remote)) {
    return exportRemoteFileToVirtualSink(
               [](const std::string&) {
                 bridge::SftpTransferResult busy;
                 busy.error = "A transfer for this file is already in progress.";
                 return util::Pending<bridge::SftpTransferResult>::Ready(busy);
               },
               [] { return false; }, std::move(sinks))
        .Then([](const halvern::Result<RemoteFileDragExportResult>&) { return false; });
  }
  const std::string id = NewTransferId();
  AddRow(remote, {id, entry.name, true});
  QPointer<RemoteFilesPage> self = this;
  // Host and backend are taken out of the page here, so that the download step can run without it.
  // Progress still needs the page and checks for it.
  const std::string host = host_;
  RemoteFilesBackend* backend = &d_.backend;
  return exportRemoteFileToVirtualSink(
             [self, backend, host, remote, id](const std::string& local) {
               // Turns the backend's callback into the Pending that the export waits for.
               util::Completer<bridge::SftpTransferResult> done;
               backend->sftpDownload(
                   host, local, [self](const bridge::SftpTransferProgress& p) { if (self) self->OnProgress(p); },
                   remote, id, [done](bridge::SftpTransferResult r) { done(std::move(r)); });
               return done.pending();
             },
             [] { return false; }, std::move(sinks))
      .Then([self, entry, remote, id](const halvern::Result<RemoteFileDragExportResult>& result) {
        // Without a page there is no row or message to update, but the receiver still gets the
        // true outcome.
        if (!self) return result.ok() && result->ok;
        if (!result.ok() || result->cancelled) {
          self->RemoveRow(remote, id);
          return false;
        }
        // The saved path is empty because the download went to a temporary folder that is gone by
        // now, and the receiver chose the final place.
        self->Record(id, entry.name, false, result->ok, result->ok ? result->bytes : entry.size, "", result->error);
        if (result->ok) {
          kit::showInfoSnackBar(self, Texts(self).filesDownloadedName(Q(entry.name)));
        } else {
          kit::showErrorSnackBar(self, Q(result->error));
        }
        self->RemoveRow(remote, id);
        return result->ok;
      });
}

void RemoteFilesPage::dragEnterEvent(QDragEnterEvent* event) {
  if (!event->mimeData()->hasUrls() || !CanAcceptDrop()) return;
  event->acceptProposedAction();
  // Rebuilds only when the overlay is not shown yet.
  if (!drop_hover_) {
    drop_hover_ = true;
    Rebuild();
  }
}

void RemoteFilesPage::dragLeaveEvent(QDragLeaveEvent*) {
  if (!drop_hover_) return;
  drop_hover_ = false;
  Rebuild();
}

void RemoteFilesPage::dropEvent(QDropEvent* event) {
  // Qt sends no leave event when a drag ends in a drop, so the overlay is taken down here, even if
  // the drop is then turned away.
  dragLeaveEvent(nullptr);
  if (!CanAcceptDrop()) return;
  std::vector<std::string> files;
  bool folders = false;
  for (const QUrl& url : event->mimeData()->urls()) {
    if (!url.isLocalFile()) continue;
    const QFileInfo info(url.toLocalFile());
    if (info.isDir()) {
      folders = true;
    } else {
      files.push_back(info.absoluteFilePath().toStdString());
    }
  }
  event->acceptProposedAction();
  // Files win over folders: two files and a folder upload the two files without a notice. The
  // error appears when the drop held folders and no local file.
  if (!files.empty()) return uploadFiles(std::move(files), current_);
  if (folders) kit::showErrorSnackBar(this, Texts(this).filesDropFilesOnly());
}

}  // namespace velmora::files
