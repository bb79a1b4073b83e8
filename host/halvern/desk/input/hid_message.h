// File: host/halvern/desk/input/hid_message.h
//
// `HidDispatcher`: one viewer input message ("hid.key", "hid.mouse", ...) as
// the bridge hands it over, read and turned into the presses, releases and
// motion of an `InputBackend`. Messages are JSON objects named by "t"; a
// value of the wrong type counts as absent and takes its default.
//
// Keys are exact: the modifiers a message names are held around its key
// and every other modifier key the host holds is lifted for it, so a key
// means the same whatever the host's own keyboard is doing.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/mutex.h"
#include "types/logger/logger.h"

namespace velmora::desk {

class PowerActions;

// The display's side, in X terms: keys by evdev code, buttons by X button
// number. Called with the dispatcher's lock held, one message at a time.
class InputBackend {
 public:
  virtual ~InputBackend() = default;
  // Whether events can be posted at all; without, input is dropped.
  virtual bool MayPost() = 0;
  // Where the captured display's top-left corner lies on the screen, as
  // the capturer reports it; a back end whose positions are relative to the
  // captured display already has no use for it.
  virtual void SetCaptureOrigin(double /*x*/, double /*y*/) {}
  // Pointer to (x, y) relative to the captured display's top-left corner.
  virtual void MoveTo(double x, double y) = 0;
  virtual void Button(int x_button, bool down) = 0;
  virtual void Key(uint16_t evdev, bool down) = 0;
  // Evdev codes of the modifier keys that are down now.
  virtual std::vector<uint16_t> HeldModifierKeys() = 0;
  virtual bool CapsLockOn() = 0;
  // Types UTF-8 text character by character, whatever the keyboard layout.
  virtual void TypeText(std::string_view utf8) = 0;
};

class HidDispatcher {
 public:
  // power may be null: power requests then fail as not allowed.
  HidDispatcher(InputBackend& input, PowerActions* power, halvern::logger::Logf logf);

  // One message; "malformed hid message" for anything but a JSON object
  // with a text "t", the JSON reader's error for text that is not JSON,
  // and a power action's own failure. Other types are ignored.
  halvern::Error Inject(std::string_view text) HV_EXCLUDES(mu_);

 private:
  using Json = nlohmann::json;
  void Mouse(const Json& msg) HV_REQUIRES(mu_);
  void Key(const Json& msg) HV_REQUIRES(mu_);
  void Text(const Json& msg) HV_REQUIRES(mu_);
  void Wheel(const Json& msg, bool pixels) HV_REQUIRES(mu_);
  void ReconcileCapsLock(bool wanted) HV_REQUIRES(mu_);
  // Runs post with the modifier keys held exactly as "mods" names them.
  void WithExactModifiers(const Json& msg, const std::function<void()>& post) HV_REQUIRES(mu_);
  // count clicks of positive (count above 0) or negative, at most the cap.
  void Clicks(int positive, int negative, int64_t count) HV_REQUIRES(mu_);

  InputBackend& input_;
  PowerActions* const power_;
  const halvern::logger::Logf logf_;
  halvern::Mutex mu_;
  // Trackpad pixels not yet worth a wheel click, per axis.
  double pixels_x_ HV_GUARDED_BY(mu_) = 0;
  double pixels_y_ HV_GUARDED_BY(mu_) = 0;
};

}  // namespace velmora::desk
