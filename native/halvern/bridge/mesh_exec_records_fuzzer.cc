// Untrusted remote shell records (attach and termination requests from
// clients, hello and notice lines from hosts) and resume tokens: never a
// crash, and what decodes encodes back to text that decodes the same. The
// client's line reader splits the bytes as they come in small reads, and
// its hello and notice readers take each line.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "halvern/bridge/mesh_exec.h"
#include "halvern/bridge/mesh_exec_control.h"
#include "net/netio/conn.h"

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

  size_t at = 0;
  MeshExecLineReader lines([&](std::span<uint8_t> b) -> halvern::Result<size_t> {
    if (at == size) return halvern::netio::ErrEOF();
    // Odd read sizes, so that lines straddle the reader's buffer.
    const size_t n = std::min({b.size(), size - at, size_t{1} + at % 7});
    std::memcpy(b.data(), data + at, n);
    at += n;
    return n;
  });
  bool first = true;
  for (halvern::Result<std::string> line = lines.ReadLine(); line.ok(); line = lines.ReadLine()) {
    if (line->find('\n') != std::string::npos) __builtin_trap();
    if (first) {
      halvern::Result<MeshExecAttachedHello> hello = ParseMeshExecHello(*line);
      if (hello.ok() && (hello->v != 1 || hello->type != "attached")) __builtin_trap();
      first = false;
    } else if (std::optional<MeshExecExitNotice> n = ParseMeshExecNotice(*line); n && n->v != 1) {
      __builtin_trap();
    }
  }
  return 0;
}
