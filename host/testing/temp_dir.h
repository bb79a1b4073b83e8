// File: host/testing/temp_dir.h
//
// A directory of a test's own under /tmp, removed with everything in it when
// the object goes, and reading a whole file back.
#pragma once

#include <filesystem>
#include <string>

namespace velmora::hosttest {

class TempDir {
 public:
  // prefix names the test in the directory's name.
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);

}  // namespace velmora::hosttest
