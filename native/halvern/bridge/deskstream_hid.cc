// Remote input on the host: viewers' "hid." messages go to the input
// injector unchanged, while the bridge notes which keys and button each
// session holds so that nothing stays pressed after the session, or its
// control, ends.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_host.h"
#include "types/wire/record.h"

namespace halvern::bridge {

constexpr uint16_t kFirstModifier = 224;  // Left Control .. Right GUI
constexpr uint16_t kLastModifier = 231;
constexpr int64_t kKeyboardPage = 0x7;
constexpr std::string_view kMousePrefix = R"({"t":"hid.mouse")";

// The fields of an input message the bridge reads.
struct deskHIDFields {
  std::string t;
  std::string ev;
  std::optional<int64_t> usb;
  int64_t btn = 0;
  std::optional<double> x;
  std::optional<double> y;
};

// The release messages; fields in ascending key order, as the viewer's
// messages built from maps are.
struct deskHIDKeyUp {
  std::string ev = "up";
  std::vector<std::string> mods;
  std::string t = "hid.key";
  int64_t usb = 0;
};
struct deskHIDMouseUp {
  int64_t btn = 0;
  std::string ev = "up";
  std::string t = "hid.mouse";
  double x = 0;
  double y = 0;
};

// ctl.view_only
struct deskCtlViewOnly {
  std::string t;
  bool on = false;
};

constexpr auto kDeskHIDFieldsFields =
    wire::Fields(HV_WIRE_FIELD(deskHIDFields, t), HV_WIRE_FIELD(deskHIDFields, ev), HV_WIRE_FIELD(deskHIDFields, usb),
                 HV_WIRE_FIELD(deskHIDFields, btn), HV_WIRE_FIELD(deskHIDFields, x), HV_WIRE_FIELD(deskHIDFields, y));
HV_WIRE_DEFINE(deskHIDFields, kDeskHIDFieldsFields)
constexpr auto kDeskHIDKeyUpFields =
    wire::Fields(HV_WIRE_FIELD(deskHIDKeyUp, ev), HV_WIRE_FIELD(deskHIDKeyUp, mods), HV_WIRE_FIELD(deskHIDKeyUp, t),
                 HV_WIRE_FIELD(deskHIDKeyUp, usb));
HV_WIRE_DEFINE(deskHIDKeyUp, kDeskHIDKeyUpFields)
constexpr auto kDeskHIDMouseUpFields =
    wire::Fields(HV_WIRE_FIELD(deskHIDMouseUp, btn), HV_WIRE_FIELD(deskHIDMouseUp, ev), HV_WIRE_FIELD(deskHIDMouseUp, t),
                 HV_WIRE_FIELD(deskHIDMouseUp, x), HV_WIRE_FIELD(deskHIDMouseUp, y));
HV_WIRE_DEFINE(deskHIDMouseUp, kDeskHIDMouseUpFields)
constexpr auto kDeskCtlViewOnlyFields = wire::Fields(HV_WIRE_FIELD(deskCtlViewOnly, t), HV_WIRE_FIELD(deskCtlViewOnly, on));
HV_WIRE_DEFINE(deskCtlViewOnly, kDeskCtlViewOnlyFields)

// ---- held-input state ----

void deskHIDState::note(std::string_view line) {
  deskHIDFields f;
  if (wire::Unmarshal(line, &f)) return;
  if (f.t == "hid.key") {
    if (!f.usb) return;
    const int64_t usb = *f.usb;
    // A usage alone, or one on the keyboard page; other pages are not keys.
    if (!(usb >= 0 && usb <= 0xFFFF) && (usb >> 16) != kKeyboardPage) return;
    const auto key = static_cast<uint16_t>(usb & 0xFFFF);
    if (f.ev == "up") {
      keys.erase(key);
    } else {
      keys.insert(key);
    }
  } else if (f.t == "hid.mouse") {
    if (f.x) lastX = *f.x;
    if (f.y) lastY = *f.y;
    if (f.ev == "up") {
      buttonDown = false;
    } else if (f.ev == "down") {
      buttonDown = true;
      button = f.btn;
    }
  }
}

std::vector<std::string> deskHIDState::releaseAll() {
  std::vector<uint16_t> order;
  for (uint16_t k : keys) {
    if (k < kFirstModifier || k > kLastModifier) order.push_back(k);
  }
  // Modifiers go up last, so that the keys above never combine with them.
  for (uint16_t k : keys) {
    if (k >= kFirstModifier && k <= kLastModifier) order.push_back(k);
  }
  std::vector<std::string> out;
  for (uint16_t k : order) {
    out.push_back(wire::Marshal(deskHIDKeyUp{.usb = (kKeyboardPage << 16) + k}).value_or(""));
  }
  if (buttonDown) {
    // x and y come from a decoded message, so they are finite.
    out.push_back(wire::Marshal(deskHIDMouseUp{.btn = button, .x = lastX, .y = lastY}).value_or(""));
  }
  std::erase(out, "");
  keys.clear();
  buttonDown = false;
  return out;
}

// ---- injection ----

void Bridge::injectDeskHID(deskSession& s, std::string_view line) {
  std::shared_ptr<DeskHIDInjector> hid;
  {
    MutexLock l(mu_);
    hid = desk_hid_;
  }
  if (!hid) {
    backendLogf("deskstream: session %d: input dropped, no HID injector", s.id);
    return;
  }
  const Time now = clock_->Now();
  s.lastHIDNano = now.UnixNano();
  {
    MutexLock l(s.hidMu);
    s.hid.note(line);
    if (line.starts_with(kMousePrefix)) s.lastCursorMoveInjected = now;
  }
  if (Error err = hid->Inject(std::string(line))) backendLogf("deskstream: session %d: inject: %v", s.id, err);
}

void Bridge::releaseDeskHID(deskSession& s, std::string_view why) {
  std::vector<std::string> release;
  size_t held = 0;
  {
    MutexLock l(s.hidMu);
    held = s.hid.held();
    release = s.hid.releaseAll();
  }
  if (held == 0) return;
  std::shared_ptr<DeskHIDInjector> hid;
  {
    MutexLock l(mu_);
    hid = desk_hid_;
  }
  if (!hid) {
    backendLogf("deskstream: session %d: %d inputs still held but no HID injector to release them", s.id, held);
    return;
  }
  userLogf("deskstream: session %d %s with %d input(s) held, releasing", s.id, why, held);
  for (const std::string& msg : release) {
    if (Error err = hid->Inject(msg)) backendLogf("deskstream: session %d: release input: %v", s.id, err);
  }
}

void Bridge::setDeskViewOnly(deskSession& s, bool on) {
  // Input held when control ends would stay pressed: its key-ups are
  // dropped from now on. Release it before the mode is announced.
  if (on && !s.view_only.load()) releaseDeskHID(s, "going view-only");
  if (s.view_only.exchange(on) == on) return;
  userLogf("deskstream: session %d (%s) view-only %t", s.id, s.peer.name, on);
  if (std::shared_ptr<deskStreamHost> h = s.host.lock()) emitDeskViewers(*h);
}

// ---- control messages ----

void handleDeskHID(deskSession& s, std::string_view line) {
  if (std::shared_ptr<deskStreamHost> h = s.host.lock()) h->bridge->injectDeskHID(s, line);
}

void handleDeskViewOnly(deskSession& s, std::string_view line) {
  std::shared_ptr<deskStreamHost> h = s.host.lock();
  if (!h) return;
  deskCtlViewOnly msg;
  if (Error err = wire::Unmarshal(line, &msg)) {
    h->bridge->backendLogf("deskstream: session %d: malformed view_only: %v", s.id, err);
    return;
  }
  h->bridge->setDeskViewOnly(s, msg.on);
}

}  // namespace halvern::bridge
