// The host's side of a viewer's handshake as any host may answer: never a
// crash; a success is a kick or a welcome with a size and a codec, and the
// viewer wrote exactly its hello.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "halvern/bridge/deskstream_ctl.h"
#include "net/netio/fuzzed_conn_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::bridge;
  auto conn = std::make_shared<halvern::netio::FuzzedConn>(std::span<const uint8_t>(data, size));
  DeskCtlWriter w(conn);
  DeskLineReader r(conn, kDeskViewerHandshakeBuffer);
  deskCtlHello hello;
  hello.videoPort = 6000;
  halvern::Result<DeskViewerWelcome> got = DeskViewerHandshake(w, r, hello, {});
  if (conn->Written() != std::strlen(R"({"t":"ctl.hello","videoPort":6000})") + 1) __builtin_trap();
  if (got.ok() && !got->kicked) {
    const deskCtlWelcome& wel = got->welcome;
    if (wel.width <= 0 || wel.height <= 0 || wel.codec.empty()) __builtin_trap();
  }
  return 0;
}
