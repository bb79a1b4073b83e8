#include "host/halvern/desk/input/hid_message.h"

#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "host/halvern/desk/input/key_table.h"
#include "host/halvern/desk/input/power_actions.h"

namespace velmora::desk {
namespace {

using halvern::Error;
using Json = nlohmann::json;

const Error& Malformed() {
  static const Error& e = *new Error(Error::New("malformed hid message"));
  return e;
}

constexpr uint16_t kCapsLockUsage = 0x39;
constexpr uint16_t kCapsLockEvdev = 58;
// One message scrolls at most this many clicks per axis; a viewer's 1e12
// would otherwise keep the host's wheel turning for hours.
constexpr int64_t kMaxClicksPerAxis = 64;
// Trackpad pixels per wheel click.
constexpr double kPixelsPerClick = 16;

struct ModifierGroup {
  std::string_view name;
  uint16_t left;
  uint16_t right;
};
// Pressed in this order, released in the reverse.
constexpr std::array<ModifierGroup, 4> kModifiers{{
    {"ctrl", 29, 97},
    {"alt", 56, 100},
    {"shift", 42, 54},
    {"cmd", 125, 126},
}};

bool IsModifierKey(uint16_t evdev) {
  for (const ModifierGroup& g : kModifiers) {
    if (evdev == g.left || evdev == g.right) return true;
  }
  return false;
}

const Json* Field(const Json& msg, const char* key) {
  auto it = msg.find(key);
  return it == msg.end() ? nullptr : &*it;
}

double NumberOr(const Json& msg, const char* key, double fallback) {
  const Json* v = Field(msg, key);
  return v != nullptr && v->is_number() ? v->get<double>() : fallback;
}

std::optional<int64_t> Integer(const Json& msg, const char* key) {
  const Json* v = Field(msg, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

std::string TextOr(const Json& msg, const char* key, std::string_view fallback) {
  const Json* v = Field(msg, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

bool NamesModifier(const Json& msg, std::string_view name) {
  const Json* mods = Field(msg, "mods");
  if (mods == nullptr || !mods->is_array()) return false;
  for (const Json& m : *mods) {
    if (m.is_string() && m.get_ref<const std::string&>() == name) return true;
  }
  return false;
}

// 0 left, 1 right, 2 centre, 3 and 4 the side buttons; anything else left.
int XButton(int64_t btn) {
  switch (btn) {
    case 1:
      return 3;
    case 2:
      return 2;
    case 3:
      return 8;
    case 4:
      return 9;
    default:
      return 1;
  }
}

int64_t CappedClicks(double v) {
  if (v >= kMaxClicksPerAxis) return kMaxClicksPerAxis;
  if (v <= -kMaxClicksPerAxis) return -kMaxClicksPerAxis;
  return static_cast<int64_t>(std::trunc(v));
}

// Whole clicks out of the pixels gathered so far; the rest stays gathered.
int64_t TakePixelClicks(double* gathered, double more) {
  *gathered += more;
  const double rest = std::fmod(*gathered, kPixelsPerClick);
  const int64_t clicks = CappedClicks((*gathered - rest) / kPixelsPerClick);
  *gathered = rest;
  return clicks;
}

}  // namespace

HidDispatcher::HidDispatcher(InputBackend& input, PowerActions* power, halvern::logger::Logf logf)
    : input_(input), power_(power), logf_(std::move(logf)) {}

Error HidDispatcher::Inject(std::string_view text) {
  Json msg;
  try {
    msg = Json::parse(text);
  } catch (const Json::exception& e) {
    return Error::New(e.what());
  }
  if (!msg.is_object()) return Malformed();
  const Json* type = Field(msg, "t");
  if (type == nullptr || !type->is_string()) return Malformed();
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "hid.power") {
    // Outside the lock: a command may take seconds and must not stall the
    // input of other sessions.
    if (power_ == nullptr) return Error::New("power action failed: power actions are not allowed on this host");
    return power_->Run(TextOr(msg, "action", ""));
  }
  halvern::MutexLock lock(mu_);
  if (!input_.MayPost()) return Error();
  if (t == "hid.mouse") {
    Mouse(msg);
  } else if (t == "hid.key") {
    Key(msg);
  } else if (t == "hid.unicode") {
    Text(msg);
  } else if (t == "hid.scroll") {
    Wheel(msg, false);
  } else if (t == "hid.trackpad") {
    Wheel(msg, true);
  }
  return Error();
}

void HidDispatcher::Mouse(const Json& msg) {
  input_.MoveTo(NumberOr(msg, "x", 0), NumberOr(msg, "y", 0));
  const std::string ev = TextOr(msg, "ev", "move");
  if (ev != "down" && ev != "up") return;
  input_.Button(XButton(Integer(msg, "btn").value_or(0)), ev == "down");
}

void HidDispatcher::Key(const Json& msg) {
  const bool down = TextOr(msg, "ev", "") != "up";
  std::optional<uint16_t> evdev;
  bool caps_key = false;
  if (const Json* usb = Field(msg, "usb"); usb != nullptr && usb->is_number_integer()) {
    const std::optional<int64_t> v = Integer(msg, "usb");
    const int64_t page = *v >> 16;
    if (*v < 0 || (page != 0 && page != 7)) return;
    const auto usage = static_cast<uint16_t>(*v & 0xFFFF);
    evdev = EvdevForUsage(usage);
    caps_key = usage == kCapsLockUsage;
  } else if (const std::optional<int64_t> code = Integer(msg, "code")) {
    if (const std::optional<uint16_t> usage = UsageForVirtualKey(static_cast<uint16_t>(*code & 0xFFFF))) {
      evdev = EvdevForUsage(*usage);
    }
  }
  if (!evdev) return;
  const std::optional<int64_t> lock = Integer(msg, "lock");
  if (lock) {
    ReconcileCapsLock((*lock & 1) != 0);
    // The reconciliation has set the lock already; the key itself would
    // flip it back.
    if (caps_key) return;
  }
  // A modifier key is the viewer's own press or release of that modifier;
  // wrapping it in the message's modifier state would undo it.
  if (IsModifierKey(*evdev)) {
    input_.Key(*evdev, down);
    return;
  }
  WithExactModifiers(msg, [&] { input_.Key(*evdev, down); });
}

void HidDispatcher::Text(const Json& msg) {
  const std::string text = TextOr(msg, "text", "");
  if (text.empty()) return;
  WithExactModifiers(msg, [&] { input_.TypeText(text); });
}

void HidDispatcher::Wheel(const Json& msg, bool pixels) {
  const double dx = NumberOr(msg, "dx", 0);
  const double dy = NumberOr(msg, "dy", 0);
  if (pixels) {
    Clicks(4, 5, TakePixelClicks(&pixels_y_, dy));
    Clicks(6, 7, TakePixelClicks(&pixels_x_, dx));
    return;
  }
  // Positive dy scrolls up (button 4), positive dx left (button 6).
  Clicks(4, 5, CappedClicks(dy));
  Clicks(6, 7, CappedClicks(dx));
}

void HidDispatcher::Clicks(int positive, int negative, int64_t count) {
  const int button = count > 0 ? positive : negative;
  for (int64_t i = 0; i < std::abs(count); ++i) {
    input_.Button(button, true);
    input_.Button(button, false);
  }
}

void HidDispatcher::ReconcileCapsLock(bool wanted) {
  const bool host = input_.CapsLockOn();
  if (host == wanted) return;
  logf_("deskhid/x11: lock reconcile: caps host=%d wanted=%d -> click", host ? 1 : 0, wanted ? 1 : 0);
  input_.Key(kCapsLockEvdev, true);
  input_.Key(kCapsLockEvdev, false);
}

void HidDispatcher::WithExactModifiers(const Json& msg, const std::function<void()>& post) {
  const std::vector<uint16_t> held = input_.HeldModifierKeys();
  std::vector<uint16_t> lifted;
  std::vector<uint16_t> pressed;
  for (const ModifierGroup& g : kModifiers) {
    const bool wanted = NamesModifier(msg, g.name);
    bool any_held = false;
    for (uint16_t k : held) {
      if (k != g.left && k != g.right) continue;
      any_held = true;
      if (!wanted) lifted.push_back(k);
    }
    if (wanted && !any_held) pressed.push_back(g.left);
  }
  for (uint16_t k : lifted) input_.Key(k, false);
  for (uint16_t k : pressed) input_.Key(k, true);
  post();
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) input_.Key(*it, false);
  for (uint16_t k : lifted) input_.Key(k, true);
}

}  // namespace velmora::desk
