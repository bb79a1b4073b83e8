// File: host/halvern/desk/input/mutter_input.h
//
// `MutterInput`: the input back end of a GNOME Wayland session, through
// the remote-desktop session of the recording in use (input goes nowhere
// while nothing records). Keys go by evdev code, text by keysym, the
// pointer to stream coordinates, wheel clicks as discrete axis steps.
// Mutter cannot be asked what is held, so the modifiers and Caps Lock are
// the ones this back end pressed itself.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "base/mutex.h"
#include "host/halvern/desk/capture/mutter_screen.h"
#include "host/halvern/desk/input/hid_message.h"

namespace velmora::desk {

class MutterInput final : public InputBackend {
 public:
  explicit MutterInput(std::shared_ptr<MutterDesk> desk) : desk_(std::move(desk)) {}

  bool MayPost() override;
  void MoveTo(double x, double y) override;
  void Button(int x_button, bool down) override;
  void Key(uint16_t evdev, bool down) override HV_EXCLUDES(mu_);
  std::vector<uint16_t> HeldModifierKeys() override HV_EXCLUDES(mu_);
  bool CapsLockOn() override HV_EXCLUDES(mu_);
  void TypeText(std::string_view utf8) override;

 private:
  const std::shared_ptr<MutterDesk> desk_;
  halvern::Mutex mu_;
  std::set<uint16_t> held_ HV_GUARDED_BY(mu_);
  bool caps_on_ HV_GUARDED_BY(mu_) = false;
};

// The keysym that types code point cp: Latin-1 as itself, a few controls
// as their keys, every other character as 0x01000000 + cp.
uint32_t KeysymForCodePoint(char32_t cp);

}  // namespace velmora::desk
