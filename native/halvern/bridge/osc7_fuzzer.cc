// Shell output through the OSC 7 parser and the payload check: never a
// crash, payloads within the cap, and every accepted directory absolute,
// clean and free of control characters.
#include <cstdint>
#include <string>
#include <string_view>

#include "halvern/bridge/mesh_exec_cwd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::bridge;
  // The same bytes in one write and split in two must report the same.
  std::string whole, split;
  const auto collect = [](std::string* into) {
    return [into](std::string_view payload) {
      if (payload.size() > kMeshExecOSC7MaxPayload) __builtin_trap();
      std::optional<std::string> dir = ParseMeshExecOSC7(payload);
      if (!dir) return;
      if (dir->empty() || (*dir)[0] != '/' || dir->find("/./") != std::string::npos ||
          dir->find("//") != std::string::npos) {
        __builtin_trap();
      }
      for (unsigned char c : *dir) {
        if (c < 0x20 || c == 0x7f) __builtin_trap();
      }
      *into += *dir;
      into->push_back('\n');
    };
  };
  MeshExecOSC7Parser one;
  one.Consume({data, size}, collect(&whole));
  MeshExecOSC7Parser two;
  const size_t half = size / 2;
  two.Consume({data, half}, collect(&split));
  two.Consume({data + half, size - half}, collect(&split));
  if (whole != split || one.state() != two.state()) __builtin_trap();
  return 0;
}
