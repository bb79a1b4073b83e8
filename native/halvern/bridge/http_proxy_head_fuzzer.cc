// An HTTP proxy request head and its body framing: never a crash; a parsed
// head has a method and target, and an absolute target splits into a
// host:port and an origin-form path.
#include <cstdint>
#include <string>

#include "halvern/bridge/bytes_conn_test_util.h"
#include "halvern/bridge/proxy_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::bridge;
  if (size < 1) return 0;
  halvern::bridgetest::BytesConn c(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), data[0] % 32);
  BufReader r(c);
  halvern::Result<HTTPHead> h = ReadRequestHead(r);
  if (!h.ok()) return 0;
  if (h->method.empty() || h->target.empty()) __builtin_trap();
  halvern::Result<AbsoluteTarget> t = SplitAbsoluteTarget(h->target);
  if (t.ok() && (t->origin.empty() || t->origin[0] != '/' || t->hostport.empty())) __builtin_trap();
  (void)WithDefaultPort(h->target);
  halvern::bridgetest::BytesConn sink("", 1);
  (void)CopyRequestBody(*h, r, sink);
  return 0;
}
