// File: host/halvern/desk/input/x11_input.h
//
// `X11Input`: the input backend of an X display, through the XTEST
// extension on a connection of its own. Text is typed through keycodes the
// keyboard map leaves unused, each bound to one character's keysym, so it
// works whatever the layout. A client reads a key's character from the map
// when it handles the key, which on a busy machine is after later rebinds:
// so a lent keycode keeps its character until every lent one is taken (the
// least recently typed is rebound then), and they are given back when the
// backend closes.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "host/halvern/desk/input/hid_message.h"

namespace velmora::desk {

class X11Input final : public InputBackend {
 public:
  // Connects to display (null: $DISPLAY); null with the reason when it
  // cannot be reached. A display without XTEST connects but may not post.
  static std::unique_ptr<X11Input> Connect(const char* display, std::string* why);
  ~X11Input() override;
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;

  // Where the captured display's top-left corner lies on the X screen; the
  // capturer reports it, pointer positions are relative to it.
  void SetCaptureOrigin(double x, double y) override HV_EXCLUDES(origin_mu_);

  bool MayPost() override;
  void MoveTo(double x, double y) override HV_EXCLUDES(origin_mu_);
  void Button(int x_button, bool down) override;
  void Key(uint16_t evdev, bool down) override;
  std::vector<uint16_t> HeldModifierKeys() override;
  bool CapsLockOn() override;
  void TypeText(std::string_view utf8) override;

 private:
  X11Input(xcb_connection_t* conn, xcb_window_t root, bool has_xtest);
  void Fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0);
  // Waits until the server has handled every request sent so far.
  void Sync();
  // Keeps the lent keycodes that still hold what they were given and lends
  // unused ones up to the limit; false when none can be had.
  bool LendKeycodes() HV_REQUIRES(type_mu_);
  void Bind(xcb_keycode_t keycode, xcb_keysym_t keysym) HV_REQUIRES(type_mu_);
  void TypeCodePoint(char32_t cp) HV_REQUIRES(type_mu_);

  struct LentKeycode {
    xcb_keycode_t keycode = 0;
    xcb_keysym_t keysym = 0;  // 0: nothing bound yet
    uint64_t typed_at = 0;    // the count of characters typed when last used
  };

  xcb_connection_t* const conn_;
  const xcb_window_t root_;
  const bool has_xtest_;
  halvern::Mutex origin_mu_;
  double origin_x_ HV_GUARDED_BY(origin_mu_) = 0;
  double origin_y_ HV_GUARDED_BY(origin_mu_) = 0;
  halvern::Mutex type_mu_;
  std::vector<LentKeycode> lent_ HV_GUARDED_BY(type_mu_);
  uint8_t keysyms_per_keycode_ HV_GUARDED_BY(type_mu_) = 0;
  uint64_t typed_ HV_GUARDED_BY(type_mu_) = 0;
};

}  // namespace velmora::desk
