// File: platform/terminal/terminal_keys.cc
#include "platform/terminal/terminal_keys.h"

#include <vterm.h>

#include <QKeyEvent>
#include <QString>

#include "platform/terminal/terminal_model.h"

namespace halvern::terminal {
namespace {

VTermModifier Modifiers(Qt::KeyboardModifiers m) {
  int out = VTERM_MOD_NONE;
  if (m & Qt::ShiftModifier) out |= VTERM_MOD_SHIFT;
  if (m & Qt::AltModifier) out |= VTERM_MOD_ALT;
  if (m & Qt::ControlModifier) out |= VTERM_MOD_CTRL;
  return static_cast<VTermModifier>(out);
}

// Keys of the numeric keypad; their codes follow the keypad mode.
VTermKey KeypadKey(int key) {
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<VTermKey>(VTERM_KEY_KP_0 + (key - Qt::Key_0));
  switch (key) {
    case Qt::Key_Asterisk: return VTERM_KEY_KP_MULT;
    case Qt::Key_Plus: return VTERM_KEY_KP_PLUS;
    case Qt::Key_Comma: return VTERM_KEY_KP_COMMA;
    case Qt::Key_Minus: return VTERM_KEY_KP_MINUS;
    case Qt::Key_Period: return VTERM_KEY_KP_PERIOD;
    case Qt::Key_Slash: return VTERM_KEY_KP_DIVIDE;
    case Qt::Key_Enter: return VTERM_KEY_KP_ENTER;
    case Qt::Key_Equal: return VTERM_KEY_KP_EQUAL;
    default: return VTERM_KEY_NONE;
  }
}

VTermKey NamedKey(int key) {
  if (key >= Qt::Key_F1 && key <= Qt::Key_F35) return static_cast<VTermKey>(VTERM_KEY_FUNCTION(key - Qt::Key_F1 + 1));
  switch (key) {
    case Qt::Key_Return: return VTERM_KEY_ENTER;
    case Qt::Key_Enter: return VTERM_KEY_ENTER;
    case Qt::Key_Tab: return VTERM_KEY_TAB;
    case Qt::Key_Backtab: return VTERM_KEY_TAB;
    case Qt::Key_Backspace: return VTERM_KEY_BACKSPACE;
    case Qt::Key_Escape: return VTERM_KEY_ESCAPE;
    case Qt::Key_Up: return VTERM_KEY_UP;
    case Qt::Key_Down: return VTERM_KEY_DOWN;
    case Qt::Key_Left: return VTERM_KEY_LEFT;
    case Qt::Key_Right: return VTERM_KEY_RIGHT;
    case Qt::Key_Insert: return VTERM_KEY_INS;
    case Qt::Key_Delete: return VTERM_KEY_DEL;
    case Qt::Key_Home: return VTERM_KEY_HOME;
    case Qt::Key_End: return VTERM_KEY_END;
    case Qt::Key_PageUp: return VTERM_KEY_PAGEUP;
    case Qt::Key_PageDown: return VTERM_KEY_PAGEDOWN;
    default: return VTERM_KEY_NONE;
  }
}

}  // namespace

bool SendKeyPress(TerminalModel& model, const QKeyEvent& event) {
  const int key = event.key();
  VTermModifier mod = Modifiers(event.modifiers());
  if (event.modifiers() & Qt::KeypadModifier) {
    if (VTermKey kp = KeypadKey(key); kp != VTERM_KEY_NONE) {
      model.key(kp, mod);
      return true;
    }
  }
  if (VTermKey named = NamedKey(key); named != VTERM_KEY_NONE) {
    // Qt reports Shift+Tab as its own key; the terminal knows it as a
    // shifted Tab.
    if (key == Qt::Key_Backtab) mod = static_cast<VTermModifier>(mod | VTERM_MOD_SHIFT);
    model.key(named, mod);
    return true;
  }
  // With Ctrl or Alt the event's text is already transformed (or empty).
  // Ctrl+letter is the classic control byte, Ctrl+I, J and M included,
  // which shells know better than the emulator's extended form.
  if ((mod & (VTERM_MOD_CTRL | VTERM_MOD_ALT)) && key >= Qt::Key_A && key <= Qt::Key_Z) {
    const uint32_t letter = static_cast<uint32_t>(((mod & VTERM_MOD_SHIFT) ? 'A' : 'a') + (key - Qt::Key_A));
    const auto alt_only = static_cast<VTermModifier>(mod & VTERM_MOD_ALT);
    model.unichar((mod & VTERM_MOD_CTRL) ? (letter & 0x1f) : letter, alt_only);
    return true;
  }
  const QString text = event.text();
  if (text.isEmpty()) return false;
  for (char32_t c : text.toUcs4()) {
    if (c < 0x20 || c == 0x7f) {
      // Already a control character (Ctrl+[ and the like): send as typed.
      model.unichar(c, static_cast<VTermModifier>(mod & ~VTERM_MOD_CTRL));
    } else {
      model.unichar(c, mod);
    }
  }
  return true;
}

}  // namespace halvern::terminal
