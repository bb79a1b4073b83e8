// File: halvern/bridge/mesh_exec_control.h
//
// What the remote shell client reads from a host's standard error: control
// lines through a small buffer, the first record of a resumable terminal
// (the hello) and the notices that follow it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "halvern/bridge/mesh_exec.h"

namespace halvern::bridge {

// Reads lines through a 4,096-byte buffer. A line longer than
// kMaxControlLine is an error: no host record comes near it.
class MeshExecLineReader {
 public:
  static constexpr size_t kMaxControlLine = 64 * 1024;
  explicit MeshExecLineReader(std::function<Result<size_t>(std::span<uint8_t>)> read) : read_(std::move(read)) {}
  // The next line without its line feed; the read's error at the end.
  Result<std::string> ReadLine();

 private:
  std::function<Result<size_t>(std::span<uint8_t>)> read_;
  std::array<uint8_t, 4096> buf_;
  size_t pos_ = 0, end_ = 0;
};

// The hello of an "attached" record; a refusal or a record that is not a
// hello fails with the text the open reports.
Result<MeshExecAttachedHello> ParseMeshExecHello(std::string_view line);
// A notice the client acts on; none for lines it ignores.
std::optional<MeshExecExitNotice> ParseMeshExecNotice(std::string_view line);

}  // namespace halvern::bridge
