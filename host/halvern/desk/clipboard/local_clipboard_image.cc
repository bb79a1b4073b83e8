/*
 * Turns the clipboard's image into a hash-named file and puts image files on the clipboard,
 * remembering the last answer together with the change token it belongs to. Read returns that
 * answer while the token stands still, and Set records its own file under the token its write
 * produced. Both prune the cache folder first. The mutex guards the remembered pair and is not
 * held while images are read or files written.
 */
#include "host/halvern/desk/clipboard/local_clipboard_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <ctime>
#include <string_view>

#include "host/halvern/desk/clipboard/clipboard_image.h"

namespace velmora::desk {
namespace {

constexpr time_t kCacheLifetimeSeconds = 3600;

// "clip-" and ".png" take 9 characters, so more than 9 demands at least one between them:
// "clip-a.png" matches, "clip-.png" does not.
bool IsCacheImageName(std::string_view name) {
  return name.size() > 9 && name.starts_with("clip-") && name.ends_with(".png");
}

}  // namespace

std::string DefaultClipboardCacheDir() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation).toStdString() +
         "/Velmora/clipboard";
}

LocalClipboardImage::LocalClipboardImage(DeskClipboard& clipboard, std::string cache_dir)
    : clipboard_(clipboard), cache_dir_(std::move(cache_dir)) {}

std::optional<ClipboardImageFile> LocalClipboardImage::Read() {
  PruneCache();
  // Taken before the image is read. If the clipboard changes in between, the newer image is stored
  // under the older token, and the next Read looks again.
  const int64_t token = clipboard_.ChangeToken();
  {
    halvern::MutexLock lock(mu_);
    if (token == last_token_) return last_;
  }
  const std::vector<uint8_t> png = clipboard_.ReadImage();
  {
    halvern::MutexLock lock(mu_);
    last_token_ = token;
    last_.reset();
  }
  if (png.empty()) return std::nullopt;
  const QByteArray bytes(reinterpret_cast<const char*>(png.data()), static_cast<qsizetype>(png.size()));
  ClipboardImageFile file;
  file.hash = Sha256Hex(bytes);
  QDir().mkpath(QString::fromStdString(cache_dir_));
  file.path = cache_dir_ + "/clip-" + file.hash + ".png";
  // QSaveFile writes to a temporary file and renames it on commit, so a reader of the final path
  // does not meet a half-written PNG.
  QSaveFile out(QString::fromStdString(file.path));
  if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit()) return std::nullopt;
  halvern::MutexLock lock(mu_);
  last_ = file;
  return file;
}

bool LocalClipboardImage::Set(const std::string& path) {
  PruneCache();
  QFile in(QString::fromStdString(path));
  if (!in.open(QIODevice::ReadOnly)) return false;
  const QByteArray bytes = in.readAll();
  if (in.error() != QFileDevice::NoError) return false;
  const std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes.constData()),
                                      static_cast<size_t>(bytes.size()));
  if (clipboard_.SetImage(view)) return false;
  halvern::MutexLock lock(mu_);
  // Read after SetImage, whose write has already raised the token; an earlier value would make the
  // next Read discard this answer.
  last_token_ = clipboard_.ChangeToken();
  last_ = ClipboardImageFile{path, Sha256Hex(bytes)};
  return true;
}

void LocalClipboardImage::PruneCache() {
  DIR* dir = opendir(cache_dir_.c_str());
  // A folder that does not exist yet simply has nothing to prune.
  if (dir == nullptr) return;
  const time_t cutoff = std::time(nullptr) - kCacheLifetimeSeconds;
  while (const dirent* entry = readdir(dir)) {
    if (!IsCacheImageName(entry->d_name)) continue;
    // lstat: a link is never followed, so only our own files can go.
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // At time 10000 the cutoff is 6400: a file last modified at 6399 goes, one at 6400 stays.
    if (S_ISREG(st.st_mode) && st.st_mtime < cutoff) unlinkat(dirfd(dir), entry->d_name, 0);
  }
  closedir(dir);
}

}  // namespace velmora::desk
