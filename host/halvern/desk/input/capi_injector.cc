#include "host/halvern/desk/input/capi_injector.h"

#include <cstdlib>
#include <cstring>

namespace velmora::desk {
namespace {

std::string SessionIdFromEnvironment() {
  const char* id = std::getenv("XDG_SESSION_ID");
  return id != nullptr ? id : "";
}

bool InjectThroughTable(void* ctx, const char* msg, char** err) {
  // A missing text is no message at all.
  const halvern::Error e = msg != nullptr ? static_cast<std::shared_ptr<DeskInputInjector>*>(ctx)->get()->Inject(msg)
                                          : halvern::Error::New("malformed hid message");
  if (!e) return true;
  *err = strdup(e.Message().c_str());
  return false;
}

void ReleaseTable(void* ctx) { delete static_cast<std::shared_ptr<DeskInputInjector>*>(ctx); }

}  // namespace

std::unique_ptr<DeskInputInjector> DeskInputInjector::New(halvern::logger::Logf logf, std::string* why) {
  std::unique_ptr<X11Input> x11 = X11Input::Connect(nullptr, why);
  if (!x11) return nullptr;
  return New(std::move(x11), std::move(logf));
}

std::unique_ptr<DeskInputInjector> DeskInputInjector::New(std::unique_ptr<InputBackend> backend,
                                                          halvern::logger::Logf logf) {
  return std::unique_ptr<DeskInputInjector>(new DeskInputInjector(std::move(backend), std::move(logf)));
}

DeskInputInjector::DeskInputInjector(std::unique_ptr<InputBackend> backend, halvern::logger::Logf logf)
    : backend_(std::move(backend)),
      runner_(NewProcessRunner()),
      power_(*runner_, PowerActionsAllowedBySettings, SessionIdFromEnvironment, logf),
      dispatcher_(*backend_, &power_, logf) {}

HalvernDeskHIDInjector DeskHIDInjectorTable(std::shared_ptr<DeskInputInjector> injector) {
  HalvernDeskHIDInjector table{};
  table.ctx = new std::shared_ptr<DeskInputInjector>(std::move(injector));
  table.inject = InjectThroughTable;
  table.release = ReleaseTable;
  return table;
}

}  // namespace velmora::desk
