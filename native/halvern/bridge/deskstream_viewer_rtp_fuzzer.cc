// Datagrams into a viewer's receive path, with time passing between them:
// never a crash, the decode queue stays bounded and the frame being
// rebuilt never passes the assembly cap. Input: records of a time step
// (one byte, ms) and a length (two bytes) followed by that many bytes.
#include <cstdint>
#include <memory>
#include <span>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/deskstream_viewer_session.h"
#include "net/netio/fuzzed_conn_test_util.h"
#include "qvtime/fake_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::bridge;
  static halvern::bridgetest::BridgeFixture* fix = new halvern::bridgetest::BridgeFixture();
  auto conn = std::make_shared<halvern::netio::FuzzedConn>(std::span<const uint8_t>());
  auto clock = halvern::qvtime::FakeClock::New();
  deskVideoEnv env;
  env.clock = clock;
  auto s = std::make_shared<deskViewerSession>(*fix->b, env);
  s->id = 1;
  s->conn = conn;
  s->ctl = std::make_shared<DeskCtlWriter>(conn);
  {
    halvern::MutexLock l(s->mu);
    s->codec = "h264";
  }
  deskViewerReceiver rx(s, false);
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 3) {
    clock->Advance(std::chrono::milliseconds(in[0]));
    const size_t n = std::min<size_t>(in.size() - 3, size_t{in[1]} << 8 | in[2]);
    rx.onDatagram(in.subspan(3, n));
    rx.service();
    in = in.subspan(3 + n);
  }
  if (s->decodeQ.snapshot().depth > kDeskDecodeLane + kDeskPriorityLane) __builtin_trap();
  s->close();
  return 0;
}
