// Whatever a host sends on a viewer's control connection, after the
// welcome: the control loop reads it to the end without a crash or a hang,
// closes the session, and never leaves it with an unusable size.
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
  auto conn = std::make_shared<halvern::netio::FuzzedConn>(std::span<const uint8_t>(data, size));
  deskVideoEnv env;
  env.clock = halvern::qvtime::FakeClock::New();
  auto s = std::make_shared<deskViewerSession>(*fix->b, env);
  s->id = 1;
  s->conn = conn;
  s->ctl = std::make_shared<DeskCtlWriter>(conn);
  {
    halvern::MutexLock l(s->mu);
    s->encW = s->hidW = 1280;
    s->encH = s->hidH = 720;
  }
  viewerCtlLoop(s, std::make_unique<DeskLineReader>(conn));
  s->close();
  halvern::MutexLock l(s->mu);
  if (s->encW <= 0 || s->encH <= 0 || s->hidW <= 0 || s->hidH <= 0) __builtin_trap();
  return 0;
}
