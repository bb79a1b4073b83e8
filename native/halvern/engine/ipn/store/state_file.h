// File: ipn/store/state_file.h
//
// The state file's format, read directly by other programs: one JSON object,
// members sorted by key in byte order, each value the stored bytes in
// standard padded base64, indented by two blanks, one member per line, no
// trailing newline; an empty store is "{}".
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace halvern::ipn::store {

using StateMap = std::map<std::string, std::string>;

std::string EncodeStateFile(const StateMap& m);
Result<StateMap> DecodeStateFile(std::string_view text);

struct FileContents {
  bool exists = false;
  std::string data;
};
Result<FileContents> ReadFileIfExists(const std::string& path);

}  // namespace halvern::ipn::store
