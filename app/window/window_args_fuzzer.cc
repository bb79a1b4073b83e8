// Window argument texts: whatever a window lists, reading it never fails and
// gives an object.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/bridge/halvern/records.h"
#include "app/window/child_windows.h"
#include "app/window/window_args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const velmora::util::Json args = velmora::window::ParseWindowArgs(text);
  // The trap turns a result of the wrong kind into a crash the fuzzer reports; without it such an
  // input would pass unnoticed.
  if (!args.is_object()) __builtin_trap();
  velmora::window::IsKnownWindowType(velmora::window::WindowTypeOf(args));
  const auto peer = args.find("peer");
  // DeskHostOf takes a parsed peer, so it is reached only by inputs whose "peer" is an object that
  // fromMap accepts.
  if (peer != args.end() && peer->is_object()) {
    halvern::Result<velmora::bridge::PeerInfo> p = velmora::bridge::PeerInfo::fromMap(*peer);
    if (p.ok()) velmora::window::DeskHostOf(args, *p);
  }
  return 0;
}
