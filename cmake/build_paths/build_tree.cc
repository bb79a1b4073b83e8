#include "build_paths/build_tree.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace halvern::build_paths {
namespace {

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "build paths: %s\n", why.c_str());
  std::abort();
}

std::filesystem::path FindTop() {
  std::error_code ec;
  // The kernel's own record of the file, links resolved: what argv[0] or the
  // working folder say depends on how the program was started.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) Fail("cannot read /proc/self/exe: " + ec.message());
  for (std::filesystem::path dir = self.parent_path();; dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return dir;
    if (dir == dir.root_path()) Fail(self.string() + " lies in no build tree (no CMakeCache.txt above it)");
  }
}

}  // namespace

void InBuildTree(const char* relative, char* out, std::size_t size) {
  static const std::filesystem::path top = FindTop();
  std::string path = (top / relative).lexically_normal().string();
  // "x/." normalises to "x/": the folder itself is named without the slash.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.size() >= size) Fail(path + " is longer than " + std::to_string(size - 1) + " bytes");
  std::memcpy(out, path.c_str(), path.size() + 1);
}

}  // namespace halvern::build_paths
