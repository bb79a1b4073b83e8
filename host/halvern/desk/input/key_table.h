// File: host/halvern/desk/input/key_table.h
//
// The keys a viewer can press, named by their USB HID keyboard usage (page 7).
// The same 83 usages map to Linux evdev codes (an X keycode is the evdev code
// plus 8) and to the virtual key codes of macOS viewers, which older viewers
// send alone in "code".
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace velmora::desk {

// X keycodes sit this far above the kernel's evdev codes.
inline constexpr uint16_t kEvdevToXKeycode = 8;

// The evdev codes of the modifier keys: both Controls, Shifts, Alts and Metas.
inline constexpr std::array<uint16_t, 8> kModifierEvdev = {29, 97, 42, 54, 56, 100, 125, 126};

// The evdev code of a usage; none for a usage outside the table.
std::optional<uint16_t> EvdevForUsage(uint16_t usage);

// The macOS virtual key code of a usage; none outside the table.
std::optional<uint16_t> VirtualKeyForUsage(uint16_t usage);

// The usage whose virtual key code is vk; none when no mapped key has it.
std::optional<uint16_t> UsageForVirtualKey(uint16_t vk);

}  // namespace velmora::desk
