#include "host/halvern/desk/input/x11_input.h"

#include <xcb/xtest.h>

#include <QString>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "host/halvern/desk/input/key_table.h"

namespace velmora::desk {
namespace {

// Keysyms 0x01000000 + code point name every Unicode character.
constexpr xcb_keysym_t kUnicodeKeysymBase = 0x01000000;
// Enough for a text's distinct characters to keep their keycodes.
constexpr size_t kMaxLentKeycodes = 32;
// Before a lent keycode takes another character, time for a client to
// handle the last key typed with it.
constexpr auto kRebindSettle = std::chrono::milliseconds(20);

int16_t ScreenCoordinate(double v) {
  return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

template <typename Reply>
std::unique_ptr<Reply, decltype(&std::free)> Owned(Reply* r) {
  return {r, &std::free};
}

}  // namespace

std::unique_ptr<X11Input> X11Input::Connect(const char* display, std::string* why) {
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(display, &screen_number);
  if (xcb_connection_has_error(conn) != 0) {
    xcb_disconnect(conn);
    *why = "cannot reach the X display";
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(conn);
    *why = "the X display has no such screen";
    return nullptr;
  }
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_test_id);
  return std::unique_ptr<X11Input>(new X11Input(conn, it.data->root, ext != nullptr && ext->present));
}

X11Input::X11Input(xcb_connection_t* conn, xcb_window_t root, bool has_xtest)
    : conn_(conn), root_(root), has_xtest_(has_xtest) {}

X11Input::~X11Input() {
  {
    halvern::MutexLock lock(type_mu_);
    for (const LentKeycode& k : lent_) {
      if (k.keysym != 0) Bind(k.keycode, 0);
    }
  }
  xcb_disconnect(conn_);
}

void X11Input::SetCaptureOrigin(double x, double y) {
  halvern::MutexLock lock(origin_mu_);
  origin_x_ = x;
  origin_y_ = y;
}

bool X11Input::MayPost() { return has_xtest_ && xcb_connection_has_error(conn_) == 0; }

void X11Input::Fake(uint8_t type, uint8_t detail, int16_t x, int16_t y) {
  xcb_test_fake_input(conn_, type, detail, XCB_CURRENT_TIME, root_, x, y, 0);
  xcb_flush(conn_);
}

void X11Input::Sync() { free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

void X11Input::MoveTo(double x, double y) {
  double sx = 0;
  double sy = 0;
  {
    halvern::MutexLock lock(origin_mu_);
    sx = origin_x_ + x;
    sy = origin_y_ + y;
  }
  Fake(XCB_MOTION_NOTIFY, 0, ScreenCoordinate(sx), ScreenCoordinate(sy));
}

void X11Input::Button(int x_button, bool down) {
  Fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<uint8_t>(x_button));
}

void X11Input::Key(uint16_t evdev, bool down) {
  Fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<uint8_t>(evdev + kEvdevToXKeycode));
}

std::vector<uint16_t> X11Input::HeldModifierKeys() {
  auto reply = Owned(xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr));
  std::vector<uint16_t> held;
  if (!reply) return held;
  for (uint16_t evdev : kModifierEvdev) {
    const unsigned keycode = evdev + kEvdevToXKeycode;
    if ((reply->keys[keycode / 8] >> (keycode % 8)) & 1) held.push_back(evdev);
  }
  return held;
}

bool X11Input::CapsLockOn() {
  auto reply = Owned(xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr));
  return reply && (reply->mask & XCB_MOD_MASK_LOCK) != 0;
}

bool X11Input::LendKeycodes() {
  const xcb_setup_t* setup = xcb_get_setup(conn_);
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto reply = Owned(xcb_get_keyboard_mapping_reply(
      conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, static_cast<uint8_t>(count)), nullptr));
  if (!reply || reply->keysyms_per_keycode == 0) return false;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  const int per = reply->keysyms_per_keycode;
  auto holds_only = [&](xcb_keycode_t keycode, xcb_keysym_t keysym) {
    const xcb_keysym_t* at = syms + (keycode - setup->min_keycode) * per;
    return std::all_of(at, at + per, [keysym](xcb_keysym_t s) { return s == keysym; });
  };
  // Another client (a layout switch) may have given a lent keycode a key.
  std::erase_if(lent_, [&](const LentKeycode& k) { return !holds_only(k.keycode, k.keysym); });
  keysyms_per_keycode_ = reply->keysyms_per_keycode;
  // From the top: the low keycodes are the ones keyboards have.
  for (int i = count - 1; i >= 0 && lent_.size() < kMaxLentKeycodes; --i) {
    const auto keycode = static_cast<xcb_keycode_t>(setup->min_keycode + i);
    const bool lent = std::any_of(lent_.begin(), lent_.end(), [&](const LentKeycode& k) { return k.keycode == keycode; });
    if (!lent && holds_only(keycode, 0)) lent_.push_back(LentKeycode{.keycode = keycode});
  }
  return !lent_.empty();
}

void X11Input::Bind(xcb_keycode_t keycode, xcb_keysym_t keysym) {
  // Every level the same, so held modifiers do not change the character.
  const std::vector<xcb_keysym_t> syms(keysyms_per_keycode_, keysym);
  xcb_change_keyboard_mapping(conn_, 1, keycode, keysyms_per_keycode_, syms.data());
  Sync();
}

void X11Input::TypeCodePoint(char32_t cp) {
  const xcb_keysym_t keysym = kUnicodeKeysymBase + cp;
  auto k = std::find_if(lent_.begin(), lent_.end(), [keysym](const LentKeycode& l) { return l.keysym == keysym; });
  if (k == lent_.end()) {
    k = std::min_element(lent_.begin(), lent_.end(),
                         [](const LentKeycode& a, const LentKeycode& b) { return a.typed_at < b.typed_at; });
    if (k->keysym != 0) std::this_thread::sleep_for(kRebindSettle);
    Bind(k->keycode, keysym);
    k->keysym = keysym;
  }
  k->typed_at = ++typed_;
  Fake(XCB_KEY_PRESS, k->keycode);
  Fake(XCB_KEY_RELEASE, k->keycode);
  Sync();
}

void X11Input::TypeText(std::string_view utf8) {
  halvern::MutexLock lock(type_mu_);
  if (!LendKeycodes()) return;
  const QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  while (graphemes.toNextBoundary() != -1) {
    const qsizetype end = graphemes.position();
    for (char32_t cp : text.mid(start, end - start).toUcs4()) TypeCodePoint(cp);
    start = end;
  }
}

}  // namespace velmora::desk
