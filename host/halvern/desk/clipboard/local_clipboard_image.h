// File: host/halvern/desk/clipboard/local_clipboard_image.h
//
// `LocalClipboardImage`: the viewer's side of image sync. `Read` turns the
// clipboard's image into a PNG file in the cache folder, named by its
// SHA-256, for the UI to send; `Set` puts a received image file on the
// clipboard and remembers it, so the next `Read` answers with that very
// file and hash and the image is not sent back to where it came from.
// Both prune cache images older than an hour.
#pragma once

#include <optional>
#include <string>

#include "base/mutex.h"
#include "host/halvern/desk/clipboard/desk_clipboard.h"

namespace velmora::desk {

struct ClipboardImageFile {
  std::string path;
  std::string hash;  // SHA-256 of the file's bytes, lower-case hex
};

// "$XDG_CACHE_HOME/Velmora/clipboard" (~/.cache when it is unset), which
// the bridge's own clipboard files share.
std::string DefaultClipboardCacheDir();

class LocalClipboardImage {
 public:
  LocalClipboardImage(DeskClipboard& clipboard, std::string cache_dir);

  // The clipboard's image as a file; none when it holds no image or the
  // file cannot be written. Unchanged clipboard: the previous answer.
  std::optional<ClipboardImageFile> Read() HV_EXCLUDES(mu_);
  // False when path is not a readable PNG or JPEG we take, or the
  // clipboard refused it; the clipboard is then unchanged.
  bool Set(const std::string& path) HV_EXCLUDES(mu_);

 private:
  // Removes "clip-*.png" files older than an hour; nothing else.
  void PruneCache();

  DeskClipboard& clipboard_;
  const std::string cache_dir_;
  halvern::Mutex mu_;
  int64_t last_token_ HV_GUARDED_BY(mu_) = -1;
  std::optional<ClipboardImageFile> last_ HV_GUARDED_BY(mu_);
};

}  // namespace velmora::desk
