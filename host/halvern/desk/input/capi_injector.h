// File: host/halvern/desk/input/capi_injector.h
//
// `DeskInputInjector`: the host's input injector in one piece (the
// display's input back end, the power actions and the message dispatcher),
// and the C table through which the bridge reaches it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "halvern/bridge/capi/halvern_desk.h"
#include "host/halvern/desk/input/hid_message.h"
#include "host/halvern/desk/input/power_actions.h"
#include "host/halvern/desk/input/x11_input.h"
#include "types/logger/logger.h"

namespace velmora::desk {

class DeskInputInjector {
 public:
  // On $DISPLAY; null with the reason when it cannot be reached. Power
  // actions follow the host's setting (PowerActionsAllowedBySettings).
  static std::unique_ptr<DeskInputInjector> New(halvern::logger::Logf logf, std::string* why);
  // Over another display's back end.
  static std::unique_ptr<DeskInputInjector> New(std::unique_ptr<InputBackend> backend, halvern::logger::Logf logf);

  // The capturer reports where the display it captures lies on the screen.
  void SetCaptureOrigin(double x, double y) { backend_->SetCaptureOrigin(x, y); }
  halvern::Error Inject(std::string_view msg) { return dispatcher_.Inject(msg); }

 private:
  DeskInputInjector(std::unique_ptr<InputBackend> backend, halvern::logger::Logf logf);

  std::unique_ptr<InputBackend> backend_;
  std::unique_ptr<CommandRunner> runner_;
  PowerActions power_;
  HidDispatcher dispatcher_;
};

// The bridge's table for injector; the table keeps it alive until the
// bridge releases the table.
HalvernDeskHIDInjector DeskHIDInjectorTable(std::shared_ptr<DeskInputInjector> injector);

}  // namespace velmora::desk
