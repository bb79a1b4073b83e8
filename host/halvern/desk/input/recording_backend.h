// File: host/halvern/desk/input/recording_backend.h
//
// Test support (tests and the fuzzer): an input backend that writes down
// what it is asked to post, one text per event ("move 3 4", "key 30 down",
// "button 4 up", "text é"), over a host state the test sets.
#pragma once

#include <string>
#include <vector>

#include "base/sprintf.h"
#include "host/halvern/desk/input/hid_message.h"

namespace velmora::desk {

class RecordingBackend final : public InputBackend {
 public:
  bool MayPost() override { return may_post; }
  void MoveTo(double x, double y) override { events.push_back(halvern::Sprintf("move %v %v", x, y)); }
  void Button(int x_button, bool down) override {
    events.push_back(halvern::Sprintf("button %d %s", x_button, down ? "down" : "up"));
  }
  void Key(uint16_t evdev, bool down) override {
    events.push_back(halvern::Sprintf("key %d %s", evdev, down ? "down" : "up"));
  }
  std::vector<uint16_t> HeldModifierKeys() override { return held_modifiers; }
  bool CapsLockOn() override { return caps_on; }
  void TypeText(std::string_view utf8) override { events.push_back("text " + std::string(utf8)); }

  bool may_post = true;
  bool caps_on = false;
  std::vector<uint16_t> held_modifiers;
  std::vector<std::string> events;
};

}  // namespace velmora::desk
