// What the remote shell client reads from a host's standard error.
#include "halvern/bridge/mesh_exec_control.h"

#include <algorithm>

#include "base/ascii.h"

namespace halvern::bridge {

namespace {

constexpr size_t kMeshMaxShownRecord = 1024;

}  // namespace

Result<std::string> MeshExecLineReader::ReadLine() {
  std::string line;
  for (;;) {
    if (pos_ == end_) {
      HV_ASSIGN_OR_RETURN(size_t n, read_(buf_));
      pos_ = 0;
      end_ = n;
      continue;
    }
    const auto* begin = buf_.data() + pos_;
    const auto* stop = buf_.data() + end_;
    const auto* lf = std::find(begin, stop, '\n');
    line.append(reinterpret_cast<const char*>(begin), static_cast<size_t>(lf - begin));
    if (line.size() > kMaxControlLine) return Error::New("control record too long");
    if (lf != stop) {
      pos_ = static_cast<size_t>(lf - buf_.data()) + 1;
      return line;
    }
    pos_ = end_;
  }
}

Result<MeshExecAttachedHello> ParseMeshExecHello(std::string_view line) {
  Result<MeshExecAttachedHello> hello = DecodeMeshExecAttachedHello(line);
  if (!hello.ok() || hello->v != 1 || (hello->type != "attached" && hello->type != "error")) {
    std::string shown(ascii::TrimSpace(line).substr(0, kMeshMaxShownRecord));
    if (shown.empty()) shown = "empty control record";
    return Error::New("invalid resume handshake: " + shown);
  }
  if (hello->type == "error") {
    return Error::New("resume request rejected: " +
                      (hello->error.empty() ? std::string("host rejected terminal resume") : hello->error));
  }
  return hello;
}

std::optional<MeshExecExitNotice> ParseMeshExecNotice(std::string_view line) {
  Result<MeshExecExitNotice> n = DecodeMeshExecExitNotice(line);
  if (!n.ok() || n->v != 1) return std::nullopt;
  if (n->type != "exit" && n->type != "superseded" && n->type != "terminated") return std::nullopt;
  return *n;
}

}  // namespace halvern::bridge
