// Untrusted remote shell records (attach and termination requests from
// clients, hello and notice lines from hosts) and resume tokens: never a
// crash, and what decodes encodes back to text that decodes the same.
#include <cstdint>
#include <string_view>

#include "halvern/bridge/mesh_exec.h"

namespace {

template <typename T, typename Decode, typename Encode>
void RoundTrip(std::string_view text, Decode decode, Encode encode) {
  halvern::Result<T> v = decode(text);
  if (!v.ok()) return;
  halvern::Result<T> again = decode(encode(*v));
  if (!again.ok() || encode(*again) != encode(*v)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::bridge;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<MeshExecAttachRequest>(text, DecodeMeshExecAttachRequest, EncodeMeshExecAttachRequest);
  RoundTrip<MeshExecTerminateRequest>(text, DecodeMeshExecTerminateRequest, EncodeMeshExecTerminateRequest);
  RoundTrip<MeshExecAttachedHello>(text, DecodeMeshExecAttachedHello, EncodeMeshExecAttachedHello);
  RoundTrip<MeshExecExitNotice>(text, DecodeMeshExecExitNotice, EncodeMeshExecExitNotice);
  RoundTrip<MeshExecCapability>(text, DecodeMeshExecCapability, EncodeMeshExecCapability);
  RoundTrip<MeshExecTerminateResponse>(text, DecodeMeshExecTerminateResponse, EncodeMeshExecTerminateResponse);
  if (ValidMeshExecResumeToken(text) && text.size() != 43) __builtin_trap();
  (void)MeshExecControlEnv({std::string(text), "VELMORA_SESSION=" + std::string(text)}, "VELMORA_SESSION");
  (void)ResolveMeshExecHost(text);
  return 0;
}
