// The receiving side's line reader on a stranger's bytes: never a crash,
// and a line comes back only when a line feed arrived within the limit.
#include <cstdint>

#include "halvern/bridge/mesh_msg.h"
#include "net/netio/fuzzed_conn_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  netio::FuzzedConn c(std::span<const uint8_t>(data, size));
  Result<std::optional<std::string>> line = bridge::ReadMeshMsgLine(c);
  if (!line.ok() || !*line) return 0;
  const std::string& s = **line;
  if (s.size() >= bridge::kMeshMsgLineLimit || s.find('\n') != std::string::npos) __builtin_trap();
  if (!s.empty() && (s.front() == ' ' || s.back() == ' ')) __builtin_trap();
  return 0;
}
