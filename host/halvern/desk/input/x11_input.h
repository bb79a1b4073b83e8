// File: host/halvern/desk/input/x11_input.h
//
// `X11Input`: the input backend of an X display, through the XTEST
// extension on a connection of its own. Text is typed by binding each
// character's keysym to one keycode the keyboard map leaves unused, so it
// works whatever the layout; the binding is undone before the message ends.
#pragma once

#include <xcb/xcb.h>

#include <memory>
#include <string>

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
  void SetCaptureOrigin(double x, double y) HV_EXCLUDES(origin_mu_);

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
  // A keycode with no keysyms and the map's keysyms per keycode; 0 when
  // the map has none free.
  xcb_keycode_t SpareKeycode(uint8_t* per_keycode);
  void Bind(xcb_keycode_t keycode, uint8_t per_keycode, xcb_keysym_t keysym);
  void TypeCodePoint(xcb_keycode_t keycode, uint8_t per_keycode, char32_t cp);

  xcb_connection_t* const conn_;
  const xcb_window_t root_;
  const bool has_xtest_;
  halvern::Mutex origin_mu_;
  double origin_x_ HV_GUARDED_BY(origin_mu_) = 0;
  double origin_y_ HV_GUARDED_BY(origin_mu_) = 0;
};

}  // namespace velmora::desk
