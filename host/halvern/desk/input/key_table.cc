#include "host/halvern/desk/input/key_table.h"

#include <array>

namespace velmora::desk {
namespace {

struct KeyRow {
  uint16_t usage;
  uint16_t evdev;
  uint16_t mac;
};

// In usage order; usages not listed (the keypad, 0x32, 0x46..0x48, most
// above 0x64) have no key on either side.
constexpr std::array<KeyRow, 83> kKeys{{
    // A to Z
    {0x04, 30, 0}, {0x05, 48, 11}, {0x06, 46, 8}, {0x07, 32, 2}, {0x08, 18, 14}, {0x09, 33, 3},
    {0x0A, 34, 5}, {0x0B, 35, 4}, {0x0C, 23, 34}, {0x0D, 36, 38}, {0x0E, 37, 40}, {0x0F, 38, 37},
    {0x10, 50, 46}, {0x11, 49, 45}, {0x12, 24, 31}, {0x13, 25, 35}, {0x14, 16, 12}, {0x15, 19, 15},
    {0x16, 31, 1}, {0x17, 20, 17}, {0x18, 22, 32}, {0x19, 47, 9}, {0x1A, 17, 13}, {0x1B, 45, 7},
    {0x1C, 21, 16}, {0x1D, 44, 6},
    // 1 to 9, 0
    {0x1E, 2, 18}, {0x1F, 3, 19}, {0x20, 4, 20}, {0x21, 5, 21}, {0x22, 6, 23}, {0x23, 7, 22},
    {0x24, 8, 26}, {0x25, 9, 28}, {0x26, 10, 25}, {0x27, 11, 29},
    // Return, Escape, Backspace, Tab, Space, minus, equals, brackets, backslash
    {0x28, 28, 36}, {0x29, 1, 53}, {0x2A, 14, 51}, {0x2B, 15, 48}, {0x2C, 57, 49}, {0x2D, 12, 27},
    {0x2E, 13, 24}, {0x2F, 26, 33}, {0x30, 27, 30}, {0x31, 43, 42},
    // semicolon, apostrophe, grave accent, comma, full stop, slash
    {0x33, 39, 41}, {0x34, 40, 39}, {0x35, 41, 50}, {0x36, 51, 43}, {0x37, 52, 47}, {0x38, 53, 44},
    // Caps Lock
    {0x39, 58, 57},
    // F1 to F12
    {0x3A, 59, 122}, {0x3B, 60, 120}, {0x3C, 61, 99}, {0x3D, 62, 118}, {0x3E, 63, 96}, {0x3F, 64, 97},
    {0x40, 65, 98}, {0x41, 66, 100}, {0x42, 67, 101}, {0x43, 68, 109}, {0x44, 87, 103}, {0x45, 88, 111},
    // Insert, Home, Page Up, Delete Forward, End, Page Down, Right, Left, Down, Up
    {0x49, 110, 114}, {0x4A, 102, 115}, {0x4B, 104, 116}, {0x4C, 111, 117}, {0x4D, 107, 119},
    {0x4E, 109, 121}, {0x4F, 106, 124}, {0x50, 105, 123}, {0x51, 108, 125}, {0x52, 103, 126},
    // Left Control, Shift, Alt, GUI; Right Control, Shift, Alt, GUI
    {0xE0, 29, 59}, {0xE1, 42, 56}, {0xE2, 56, 58}, {0xE3, 125, 55}, {0xE4, 97, 62}, {0xE5, 54, 60},
    {0xE6, 100, 61}, {0xE7, 126, 54},
}};

const KeyRow* RowForUsage(uint16_t usage) {
  for (const KeyRow& row : kKeys) {
    if (row.usage == usage) return &row;
  }
  return nullptr;
}

}  // namespace

std::optional<uint16_t> EvdevForUsage(uint16_t usage) {
  if (const KeyRow* row = RowForUsage(usage)) return row->evdev;
  return std::nullopt;
}

std::optional<uint16_t> VirtualKeyForUsage(uint16_t usage) {
  if (const KeyRow* row = RowForUsage(usage)) return row->mac;
  return std::nullopt;
}

std::optional<uint16_t> UsageForVirtualKey(uint16_t vk) {
  for (const KeyRow& row : kKeys) {
    if (row.mac == vk) return row.usage;
  }
  return std::nullopt;
}

}  // namespace velmora::desk
