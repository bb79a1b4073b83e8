// File: platform/terminal/terminal_keys.h
//
// Turns a Qt key press into the emulator's key input, so that the remote
// gets the bytes its current modes expect (cursor-key and keypad modes are
// the emulator's to apply).
#pragma once

class QKeyEvent;

namespace halvern::terminal {

class TerminalModel;

// Sends `event` to `model`; false when the key means nothing to a terminal
// (a lone modifier, an unknown key).
bool SendKeyPress(TerminalModel& model, const QKeyEvent& event);

}  // namespace halvern::terminal
