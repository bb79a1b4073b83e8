// File: halvern/bridge/mesh_exec_io.h
//
// Byte pumps and waits that plain and resumable host shells share.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "halvern/bridge/mesh_exec_env.h"
#include "runtime/chan.h"

namespace halvern::ssh {
class Session;
}  // namespace halvern::ssh

namespace halvern::bridge {

inline constexpr size_t kMeshExecPumpBuffer = 32768;
// How long output may still come once a program has ended.
inline constexpr Duration kMeshExecOutputLinger = std::chrono::seconds(1);

// Copies what read yields to write until either fails.
void PumpMeshExecBytes(const std::function<Result<size_t>(std::span<uint8_t>)>& read,
                       const std::function<Error(std::span<const uint8_t>)>& write);

// The client's keystrokes or standard input, copied into the program until
// the client's EOF, the channel's end or a failed write; `at_end` runs then.
Error StartMeshExecInputCopy(const MeshExecEnv& env, ssh::Session& s,
                             std::function<Error(std::span<const uint8_t>)> write, std::function<void()> at_end);

// Waits for done at most d on the bridge's clock; false when d ran out.
bool WaitMeshExecAtMost(const MeshExecEnv& env, const DoneChan& done, Duration d);

// A terminal dimension as the pseudo-terminal takes it.
uint16_t MeshExecPtyDimension(uint32_t v);

Error WriteMeshExecControlRecord(ssh::Session& s, std::string_view record);

}  // namespace halvern::bridge
