// Feeds arbitrary text to the input dispatcher over a recording backend,
// with modifiers held on the host: no message may crash it or hang it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/halvern/desk/input/hid_message.h"
#include "host/halvern/desk/input/recording_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmora::desk::RecordingBackend backend;
  backend.held_modifiers = {42, 97};
  velmora::desk::HidDispatcher dispatcher(backend, nullptr, halvern::logger::Logf());
  (void)dispatcher.Inject(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
