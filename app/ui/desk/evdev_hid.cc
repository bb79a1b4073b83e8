#include "app/ui/desk/evdev_hid.h"

#include <QGuiApplication>

#include <xcb/xcb.h>
// The C header names a field "explicit".
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "app/ui/desk/desk_geometry.h"

namespace velmora::desk {
namespace {

// evdev key code → HID keyboard usage id, in evdev order.
constexpr std::pair<uint16_t, uint16_t> kEvdevToHid[] = {
    {1, 41},    {2, 30},    {3, 31},    {4, 32},    {5, 33},    {6, 34},    {7, 35},    {8, 36},    {9, 37},
    {10, 38},   {11, 39},   {12, 45},   {13, 46},   {14, 42},   {15, 43},   {16, 20},   {17, 26},   {18, 8},
    {19, 21},   {20, 23},   {21, 28},   {22, 24},   {23, 12},   {24, 18},   {25, 19},   {26, 47},   {27, 48},
    {28, 40},   {29, 224},  {30, 4},    {31, 22},   {32, 7},    {33, 9},    {34, 10},   {35, 11},   {36, 13},
    {37, 14},   {38, 15},   {39, 51},   {40, 52},   {41, 53},   {42, 225},  {43, 49},   {44, 29},   {45, 27},
    {46, 6},    {47, 25},   {48, 5},    {49, 17},   {50, 16},   {51, 54},   {52, 55},   {53, 56},   {54, 229},
    {55, 85},   {56, 226},  {57, 44},   {58, 57},   {59, 58},   {60, 59},   {61, 60},   {62, 61},   {63, 62},
    {64, 63},   {65, 64},   {66, 65},   {67, 66},   {68, 67},   {69, 83},   {70, 71},   {71, 95},   {72, 96},
    {73, 97},   {74, 86},   {75, 92},   {76, 93},   {77, 94},   {78, 87},   {79, 89},   {80, 90},   {81, 91},
    {82, 98},   {83, 99},   {85, 148},  {86, 100},  {87, 68},   {88, 69},   {89, 135},  {90, 146},  {91, 147},
    {92, 138},  {93, 136},  {94, 139},  {95, 140},  {96, 88},   {97, 228},  {98, 84},   {99, 70},   {100, 230},
    {102, 74},  {103, 82},  {104, 75},  {105, 80},  {106, 79},  {107, 77},  {108, 81},  {109, 78},  {110, 73},
    {111, 76},  {113, 127}, {114, 129}, {115, 128}, {116, 102}, {117, 103}, {119, 72},  {121, 133}, {122, 144},
    {123, 145}, {124, 137}, {125, 227}, {126, 231}, {127, 101}, {183, 104}, {184, 105}, {185, 106}, {186, 107},
    {187, 108}, {188, 109}, {189, 110}, {190, 111}, {191, 112}, {192, 113}, {193, 114}, {194, 115},
};

constexpr uint32_t kX11ScanCodeOffset = 8;

// Whether the named indicator of the core keyboard is lit.
bool IndicatorOn(xcb_connection_t* conn, std::string_view name) {
  xcb_intern_atom_cookie_t ac = xcb_intern_atom(conn, 1, static_cast<uint16_t>(name.size()), name.data());
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(conn, ac, nullptr);
  if (atom == nullptr) return false;
  const xcb_atom_t id = atom->atom;
  std::free(atom);
  if (id == XCB_ATOM_NONE) return false;
  xcb_xkb_get_named_indicator_cookie_t c = xcb_xkb_get_named_indicator(
      conn, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_LED_CLASS_DFLT_XI_CLASS, XCB_XKB_ID_DFLT_XI_ID, id);
  xcb_xkb_get_named_indicator_reply_t* r = xcb_xkb_get_named_indicator_reply(conn, c, nullptr);
  if (r == nullptr) return false;
  const bool on = r->found != 0 && r->on != 0;
  std::free(r);
  return on;
}

}  // namespace

std::optional<uint32_t> hidUsageForEvdev(uint32_t evdevCode) {
  for (const auto& [code, usage] : kEvdevToHid) {
    if (code == evdevCode) return usage;
  }
  return std::nullopt;
}

std::optional<uint32_t> hidUsageForX11ScanCode(uint32_t nativeScanCode) {
  if (nativeScanCode < kX11ScanCodeOffset) return std::nullopt;
  const std::optional<uint32_t> usage = hidUsageForEvdev(nativeScanCode - kX11ScanCodeOffset);
  if (!usage) return std::nullopt;
  return kKeyboardPage | *usage;
}

LocalLocks readLocalLocks() {
  auto* x11 = qGuiApp == nullptr ? nullptr : qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return {};
  xcb_connection_t* conn = x11->connection();
  xcb_xkb_use_extension_cookie_t uc = xcb_xkb_use_extension(conn, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION);
  xcb_xkb_use_extension_reply_t* use = xcb_xkb_use_extension_reply(conn, uc, nullptr);
  const bool supported = use != nullptr && use->supported != 0;
  std::free(use);
  if (!supported) return {};
  return {IndicatorOn(conn, "Num Lock"), IndicatorOn(conn, "Scroll Lock")};
}

}  // namespace velmora::desk
