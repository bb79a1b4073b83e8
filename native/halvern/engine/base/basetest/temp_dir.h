// File: base/basetest/temp_dir.h
//
// `TempDir`: a directory of a test's own, removed with everything in it when
// the object goes, so a test that fails or returns early leaves nothing
// behind. It is made under $TMPDIR (else /tmp), which a test run may point
// at a folder of its own to see what its tests leave.
//
//   basetest::TempDir dir("store");
//   std::ofstream(dir / "state.json") << "{}";
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace halvern::basetest {

// $TMPDIR when set and not empty, else /tmp: the folder test files go under.
std::filesystem::path TempRoot();

class TempDir {
 public:
  // `prefix` names the test in the directory's name. A test cannot go on
  // without its directory: when none can be made the process ends with the
  // reason.
  explicit TempDir(std::string_view prefix);
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  void Remove();

  std::filesystem::path path_;
};

}  // namespace halvern::basetest
