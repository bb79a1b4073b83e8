// File: host/testing/temp_dir.h
//
// The tests' own directory (see base/basetest/temp_dir.h) under the name the
// host's tests know, and reading a whole file back.
#pragma once

#include <filesystem>
#include <string>

#include "base/basetest/temp_dir.h"

namespace velmora::hosttest {

using TempDir = halvern::basetest::TempDir;

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);

}  // namespace velmora::hosttest
