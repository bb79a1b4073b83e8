// File: host/halvern/desk/clipboard/mutter_clipboard.h
//
// `MutterClipboard`: the desktop clipboard of a GNOME Wayland session,
// through the clipboard of the remote-desktop session in use (a Wayland
// client of our own sees the clipboard only while it has the focus). While
// nothing records there is no session: reads are empty and writes fail.
// A new session's clipboard is taken up at the first use after it starts;
// the change token counts the owners its sessions reported and our writes.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "host/halvern/desk/capture/mutter_screen.h"
#include "host/halvern/desk/clipboard/host_clipboard.h"
#include "host/halvern/desk/clipboard/mutter_selection.h"

namespace velmora::desk {

class MutterClipboard final : public HostClipboard {
 public:
  explicit MutterClipboard(std::shared_ptr<MutterDesk> desk) : desk_(std::move(desk)) {}

  int64_t ChangeToken() override HV_EXCLUDES(mu_);
  std::vector<uint8_t> ReadImage() override HV_EXCLUDES(mu_);
  std::string ReadText() override HV_EXCLUDES(mu_);
  halvern::Error SetImage(std::span<const uint8_t> png) override HV_EXCLUDES(mu_);
  halvern::Error SetText(std::string_view text) override HV_EXCLUDES(mu_);

 private:
  struct Own {
    std::vector<std::string> types;
    std::vector<uint8_t> bytes;
  };
  // The selection of the session in use, taken up on first use; null without one.
  MutterSelection* Current() HV_REQUIRES(mu_);
  // Counts the owners seen since the last look.
  void Follow() HV_REQUIRES(mu_);
  halvern::Error Put(Own own) HV_EXCLUDES(mu_);
  // The first type offered of those wanted, with its content.
  std::optional<std::vector<uint8_t>> ReadFirst(const std::vector<std::string>& wanted, size_t cap)
      HV_REQUIRES(mu_);
  std::optional<std::vector<uint8_t>> OwnIn(const std::string& mime) HV_EXCLUDES(own_mu_);

  const std::shared_ptr<MutterDesk> desk_;
  halvern::Mutex mu_;
  std::weak_ptr<MutterRecording> recording_ HV_GUARDED_BY(mu_);
  std::unique_ptr<MutterSelection> selection_ HV_GUARDED_BY(mu_);
  uint64_t seen_changes_ HV_GUARDED_BY(mu_) = 0;
  std::atomic<int64_t> token_{0};
  // What we put on the clipboard; read by the transfer thread.
  halvern::Mutex own_mu_;
  Own own_ HV_GUARDED_BY(own_mu_);
};

}  // namespace velmora::desk
