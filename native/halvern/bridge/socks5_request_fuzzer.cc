// The SOCKS5 greeting and request as a client may send them, delivered in
// pieces: never a crash; a success names "host:port" with nothing written
// but the method choice; a failure writes nothing or whole replies.
#include <cstdint>
#include <string>

#include "halvern/bridge/bytes_conn_test_util.h"
#include "halvern/bridge/proxy_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::bridge;
  if (size < 1) return 0;
  halvern::bridgetest::BytesConn c(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), data[0] % 16);
  BufReader r(c);
  halvern::Result<std::string> target = ReadSocks5(r, c);
  if (target.ok()) {
    if (c.out != std::string("\x05\x00", 2)) __builtin_trap();
    if (target->rfind(':') == std::string::npos) __builtin_trap();
  } else {
    // Method choice (2 bytes), then maybe one 10-byte reply.
    if (c.out.size() != 0 && c.out.size() != 2 && c.out.size() != 12) __builtin_trap();
  }
  return 0;
}
