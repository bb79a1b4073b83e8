// File: host/halvern/desk/clipboard/desk_clipboard.h
//
// `DeskClipboard`: the desktop clipboard (not the primary selection)
// through Qt's, as the bridge's clipboard sync sees it and as the viewer's
// image sync uses it. Qt's clipboard lives on the GUI thread,
// so every operation from another thread is run there through RunOnMain and
// waited for at most one second: a busy GUI thread then costs the bridge an
// empty read or a "clipboard busy" write, never a hung task.
//
// The change token is our own counter (see HostClipboard).
#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "host/halvern/desk/clipboard/host_clipboard.h"

namespace velmora::desk {

// Runs fn on the GUI thread and waits; false when it had not started within
// timeout (it then never runs). MainQueue::RunOnMainSync.
using RunOnMain = std::function<bool(std::function<void()> fn, halvern::Duration timeout)>;

class DeskClipboard final : public HostClipboard {
 public:
  // Made on the GUI thread, after the application.
  explicit DeskClipboard(RunOnMain run_on_main);
  ~DeskClipboard() override;
  DeskClipboard(const DeskClipboard&) = delete;
  DeskClipboard& operator=(const DeskClipboard&) = delete;

  int64_t ChangeToken() override { return token_.load(); }
  // PNG bytes of the clipboard's image ("image/png" as offered, else the
  // image encoded); empty when there is none or the GUI thread is busy.
  std::vector<uint8_t> ReadImage() override;
  // Plain text; empty when there is none or the GUI thread is busy.
  std::string ReadText() override;
  // "invalid image data" unless png is a PNG or JPEG we take (nothing is
  // changed then); the bytes are offered as "image/png" beside the image,
  // so a PNG reads back unchanged.
  halvern::Error SetImage(std::span<const uint8_t> png) override;
  halvern::Error SetText(std::string_view text) override;

 private:
  // Runs fn on the GUI thread; false when it was busy.
  bool OnMain(const std::function<void()>& fn);
  // A write on the GUI thread, counted once even when Qt reports it too.
  void Write(const std::function<void()>& write);

  const RunOnMain run_on_main_;
  std::atomic<int64_t> token_{0};
  // Receives the clipboard's change signal on the GUI thread.
  std::unique_ptr<QObject> watcher_;
};

}  // namespace velmora::desk
