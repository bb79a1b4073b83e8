#include <algorithm>

#include "halvern/bridge/mesh_addr.h"
#include "halvern/bridge/mesh_exec.h"
#include "types/wire/codec.h"
#include "types/wire/record.h"

namespace halvern::bridge {

namespace {

constexpr auto kCapabilityFields = wire::Fields(HV_WIRE_FIELD(MeshExecCapability, v),
                                                HV_WIRE_FIELD(MeshExecCapability, persistent));

constexpr auto kAttachRequestFields =
    wire::Fields(HV_WIRE_FIELD(MeshExecAttachRequest, v), HV_WIRE_FIELD(MeshExecAttachRequest, token),
                 HV_WIRE_FIELD(MeshExecAttachRequest, after), HV_WIRE_FIELD(MeshExecAttachRequest, restore));

constexpr auto kHelloFields = wire::Fields(
    HV_WIRE_FIELD(MeshExecAttachedHello, v), HV_WIRE_FIELD(MeshExecAttachedHello, type),
    HV_WIRE_FIELD(MeshExecAttachedHello, resumed), HV_WIRE_FIELD(MeshExecAttachedHello, reset),
    HV_WIRE_FIELD(MeshExecAttachedHello, truncated), HV_WIRE_FIELD(MeshExecAttachedHello, from),
    HV_WIRE_FIELD(MeshExecAttachedHello, to), HV_WIRE_FIELD(MeshExecAttachedHello, error, wire::kOmitEmpty));

constexpr auto kExitNoticeFields =
    wire::Fields(HV_WIRE_FIELD(MeshExecExitNotice, v), HV_WIRE_FIELD(MeshExecExitNotice, type),
                 HV_WIRE_FIELD_AS(MeshExecExitNotice, exit_code, "exitCode"));

constexpr auto kTerminateRequestFields = wire::Fields(HV_WIRE_FIELD(MeshExecTerminateRequest, v),
                                                      HV_WIRE_FIELD(MeshExecTerminateRequest, token));

constexpr auto kTerminateResponseFields =
    wire::Fields(HV_WIRE_FIELD(MeshExecTerminateResponse, ok),
                 HV_WIRE_FIELD(MeshExecTerminateResponse, error, wire::kOmitEmpty));

}  // namespace

HV_WIRE_DEFINE(MeshExecCapability, kCapabilityFields)
HV_WIRE_DEFINE(MeshExecAttachRequest, kAttachRequestFields)
HV_WIRE_DEFINE(MeshExecAttachedHello, kHelloFields)
HV_WIRE_DEFINE(MeshExecExitNotice, kExitNoticeFields)
HV_WIRE_DEFINE(MeshExecTerminateRequest, kTerminateRequestFields)
HV_WIRE_DEFINE(MeshExecTerminateResponse, kTerminateResponseFields)

namespace {

template <typename T>
std::string MarshalMeshExec(const T& v) {
  // These records hold only texts, numbers and booleans, which always encode.
  return wire::Marshal(v).value();
}

template <typename T>
Result<T> UnmarshalMeshExec(std::string_view json) {
  T v;
  HV_RETURN_IF_ERROR(wire::Unmarshal(json, &v));
  return v;
}

// The URL-safe alphabet's value of c, or -1.
int Base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string EncodeMeshExecCapability(const MeshExecCapability& c) { return MarshalMeshExec(c); }
std::string EncodeMeshExecAttachRequest(const MeshExecAttachRequest& r) { return MarshalMeshExec(r); }
std::string EncodeMeshExecAttachedHello(const MeshExecAttachedHello& h) { return MarshalMeshExec(h); }
std::string EncodeMeshExecExitNotice(const MeshExecExitNotice& n) { return MarshalMeshExec(n); }
std::string EncodeMeshExecTerminateRequest(const MeshExecTerminateRequest& r) { return MarshalMeshExec(r); }
std::string EncodeMeshExecTerminateResponse(const MeshExecTerminateResponse& r) { return MarshalMeshExec(r); }
Result<MeshExecCapability> DecodeMeshExecCapability(std::string_view json) {
  return UnmarshalMeshExec<MeshExecCapability>(json);
}
Result<MeshExecAttachRequest> DecodeMeshExecAttachRequest(std::string_view json) {
  return UnmarshalMeshExec<MeshExecAttachRequest>(json);
}
Result<MeshExecAttachedHello> DecodeMeshExecAttachedHello(std::string_view json) {
  return UnmarshalMeshExec<MeshExecAttachedHello>(json);
}
Result<MeshExecExitNotice> DecodeMeshExecExitNotice(std::string_view json) {
  return UnmarshalMeshExec<MeshExecExitNotice>(json);
}
Result<MeshExecTerminateRequest> DecodeMeshExecTerminateRequest(std::string_view json) {
  return UnmarshalMeshExec<MeshExecTerminateRequest>(json);
}
Result<MeshExecTerminateResponse> DecodeMeshExecTerminateResponse(std::string_view json) {
  return UnmarshalMeshExec<MeshExecTerminateResponse>(json);
}

bool ValidMeshExecResumeToken(std::string_view token) {
  if (token.size() != 43) return false;
  if (!std::all_of(token.begin(), token.end(), [](char c) { return Base64URLValue(c) >= 0; })) return false;
  // 43 characters carry 258 bits for 256: the canonical encoding leaves the
  // last character's two low bits zero.
  return (Base64URLValue(token.back()) & 3) == 0;
}

std::string ResolveMeshExecHost(std::string_view host) {
  return MeshDialAddress(host, kMeshExecPort);
}

Error WriteMeshExecControl(const std::function<Error(std::string_view)>& write, std::string_view record) {
  std::string line(record);
  line.push_back('\n');
  return write(line);
}

MeshExecControlValue MeshExecControlEnv(const std::vector<std::string>& env, std::string_view name) {
  MeshExecControlValue out;
  for (const std::string& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      out.value = e.substr(name.size() + 1);
      out.found = true;
    } else {
      out.rest.push_back(e);
    }
  }
  return out;
}

}  // namespace halvern::bridge
