// File: halvern/bridge/mesh_exec.h
//
// What crosses the wire of the remote shell: the port, the user, the
// program's own request and variable names, the JSON control records, the
// resume token's form and the host rule of the client, and the control
// variables a host takes out of a client's environment.
//
// A control record is one JSON object and a line feed on the session's
// standard error, written in one piece so that records never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace halvern::bridge {

inline constexpr int kMeshExecPort = 41641;
inline constexpr std::string_view kMeshExecUser = "velmora";
inline constexpr std::string_view kMeshExecCapabilityRequest = "velmora-terminal-v1@velmora";
inline constexpr std::string_view kMeshExecTerminateMarker = "__velmora_terminate_terminal_v1__";
inline constexpr std::string_view kMeshExecSessionEnv = "VELMORA_SESSION";
inline constexpr std::string_view kMeshExecTerminateEnv = "VELMORA_TERMINATE";

// The host's answer to the capability request.
struct MeshExecCapability {
  int64_t v = 0;
  bool persistent = false;
};

// The value of VELMORA_SESSION.
struct MeshExecAttachRequest {
  int64_t v = 0;
  std::string token;
  int64_t after = 0;
  bool restore = false;
};

// The first control record of a resumable terminal.
struct MeshExecAttachedHello {
  int64_t v = 0;
  std::string type;  // "attached" or "error"
  bool resumed = false;
  bool reset = false;
  bool truncated = false;
  int64_t from = 0;
  int64_t to = 0;
  std::string error;  // left out when empty
};

// Later control records: "exit", "superseded" or "terminated".
struct MeshExecExitNotice {
  int64_t v = 0;
  std::string type;
  int64_t exit_code = 0;  // "exitCode"
};

// The value of VELMORA_TERMINATE.
struct MeshExecTerminateRequest {
  int64_t v = 0;
  std::string token;
};

// The one control record of a termination connection.
struct MeshExecTerminateResponse {
  bool ok = false;
  std::string error;  // left out when empty
};

std::string EncodeMeshExecCapability(const MeshExecCapability& c);
std::string EncodeMeshExecAttachRequest(const MeshExecAttachRequest& r);
std::string EncodeMeshExecAttachedHello(const MeshExecAttachedHello& h);
std::string EncodeMeshExecExitNotice(const MeshExecExitNotice& n);
std::string EncodeMeshExecTerminateRequest(const MeshExecTerminateRequest& r);
std::string EncodeMeshExecTerminateResponse(const MeshExecTerminateResponse& r);
// The parser's error for text that is not such an object.
Result<MeshExecCapability> DecodeMeshExecCapability(std::string_view json);
Result<MeshExecAttachRequest> DecodeMeshExecAttachRequest(std::string_view json);
Result<MeshExecAttachedHello> DecodeMeshExecAttachedHello(std::string_view json);
Result<MeshExecExitNotice> DecodeMeshExecExitNotice(std::string_view json);
Result<MeshExecTerminateRequest> DecodeMeshExecTerminateRequest(std::string_view json);
Result<MeshExecTerminateResponse> DecodeMeshExecTerminateResponse(std::string_view json);

// 43 characters of unpadded URL-safe base64 that are the canonical encoding
// of 32 bytes.
bool ValidMeshExecResumeToken(std::string_view token);

// The address to dial for a host string: as given when it already carries a
// port, else with ":41641".
std::string ResolveMeshExecHost(std::string_view host);

// Writes the record and a line feed with one call of `write`.
Error WriteMeshExecControl(const std::function<Error(std::string_view)>& write, std::string_view record);

// Takes every "name=..." entry out of env: the last one's value (found when
// there was one) and the other entries in their order.
struct MeshExecControlValue {
  std::string value;
  std::vector<std::string> rest;
  bool found = false;
};
MeshExecControlValue MeshExecControlEnv(const std::vector<std::string>& env, std::string_view name);

}  // namespace halvern::bridge
