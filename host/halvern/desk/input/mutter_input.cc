#include "host/halvern/desk/input/mutter_input.h"

#include <QList>
#include <QString>

#include <algorithm>

#include "host/halvern/desk/input/key_table.h"

namespace velmora::desk {
namespace {

constexpr uint16_t kCapsLock = 58;
// Linux's BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA.
constexpr int32_t kBtnLeft = 0x110, kBtnRight = 0x111, kBtnMiddle = 0x112, kBtnSide = 0x113, kBtnExtra = 0x114;

}  // namespace

uint32_t KeysymForCodePoint(char32_t cp) {
  switch (cp) {
    case U'\n':
    case U'\r': return 0xff0d;  // Return
    case U'\t': return 0xff09;  // Tab
    case U'\b': return 0xff08;  // BackSpace
    default: break;
  }
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
  return 0x01000000 + static_cast<uint32_t>(cp);
}

bool MutterInput::MayPost() {
  std::shared_ptr<MutterRecording> r = desk_->Active();
  return r && !r->Broken();
}

void MutterInput::MoveTo(double x, double y) {
  if (auto r = desk_->Active()) (void)r->session().PointerMotionAbsolute(x, y);
}

void MutterInput::Button(int x_button, bool down) {
  std::shared_ptr<MutterRecording> r = desk_->Active();
  if (!r) return;
  // X's wheel buttons 4 to 7 are one step each, taken on the press.
  if (x_button >= 4 && x_button <= 7) {
    if (down) (void)r->session().PointerAxisDiscrete(x_button <= 5 ? 0 : 1, x_button % 2 == 0 ? -1 : 1);
    return;
  }
  int32_t code = 0;
  switch (x_button) {
    case 1: code = kBtnLeft; break;
    case 2: code = kBtnMiddle; break;
    case 3: code = kBtnRight; break;
    case 8: code = kBtnSide; break;
    case 9: code = kBtnExtra; break;
    default: return;
  }
  (void)r->session().PointerButton(code, down);
}

void MutterInput::Key(uint16_t evdev, bool down) {
  std::shared_ptr<MutterRecording> r = desk_->Active();
  if (!r || r->session().KeyboardKeycode(evdev, down)) return;
  halvern::MutexLock l(mu_);
  if (std::find(kModifierEvdev.begin(), kModifierEvdev.end(), evdev) != kModifierEvdev.end()) {
    if (down) {
      held_.insert(evdev);
    } else {
      held_.erase(evdev);
    }
  }
  if (evdev == kCapsLock && down) caps_on_ = !caps_on_;
}

std::vector<uint16_t> MutterInput::HeldModifierKeys() {
  halvern::MutexLock l(mu_);
  return {held_.begin(), held_.end()};
}

bool MutterInput::CapsLockOn() {
  halvern::MutexLock l(mu_);
  return caps_on_;
}

void MutterInput::TypeText(std::string_view utf8) {
  std::shared_ptr<MutterRecording> r = desk_->Active();
  if (!r) return;
  const QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
  for (char32_t cp : text.toUcs4()) {
    uint32_t keysym = KeysymForCodePoint(cp);
    if (r->session().KeyboardKeysym(keysym, true)) return;
    (void)r->session().KeyboardKeysym(keysym, false);
  }
}

}  // namespace velmora::desk
