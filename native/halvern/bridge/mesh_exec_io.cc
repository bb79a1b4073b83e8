#include "halvern/bridge/mesh_exec_io.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "halvern/bridge/mesh_exec.h"
#include "net/netio/conn.h"
#include "platform/ssh/session.h"
#include "qvtime/clock.h"
#include "runtime/task.h"

namespace halvern::bridge {

void PumpMeshExecBytes(const std::function<Result<size_t>(std::span<uint8_t>)>& read,
                       const std::function<Error(std::span<const uint8_t>)>& write) {
  std::vector<uint8_t> buf(kMeshExecPumpBuffer);
  for (;;) {
    Result<size_t> n = read(buf);
    if (!n.ok()) return;
    if (write(std::span<const uint8_t>(buf.data(), *n))) return;
  }
}

Error StartMeshExecInputCopy(const MeshExecEnv& env, ssh::Session& s,
                             std::function<Error(std::span<const uint8_t>)> write, std::function<void()> at_end) {
  std::shared_ptr<netio::Conn> in = s.DataStream();
  return env.tasks->TryGo("mesh-exec-input", [in, write = std::move(write), at_end = std::move(at_end)] {
    PumpMeshExecBytes([&in](std::span<uint8_t> b) { return in->Read(b); }, write);
    if (at_end) at_end();
  });
}

bool WaitMeshExecAtMost(const MeshExecEnv& env, const DoneChan& done, Duration d) {
  qvtime::Timer t = env.clock->NewTimer(d);
  const bool in_time = Select(Recv(done), Recv(t.C)) == 0;
  t.ctl->Stop();
  return in_time;
}

uint16_t MeshExecPtyDimension(uint32_t v) { return static_cast<uint16_t>(std::min<uint32_t>(v, 0xffff)); }

Error WriteMeshExecControlRecord(ssh::Session& s, std::string_view record) {
  return WriteMeshExecControl([&s](std::string_view line) { return s.WriteStderr(line); }, record);
}

}  // namespace halvern::bridge
