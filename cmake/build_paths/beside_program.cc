#include "build_paths/beside_program.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace halvern::build_paths {

void BesideProgram(const char* relative, char* out, std::size_t size) {
  std::error_code ec;
  // The kernel's own record of the file, links resolved: what argv[0] or the
  // working folder say depends on how the program was started.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "build paths: cannot read /proc/self/exe: %s\n", ec.message().c_str());
    std::abort();
  }
  std::string path = (self.parent_path() / relative).lexically_normal().string();
  // "x/." normalises to "x/": the folder itself is named without the slash.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.size() >= size) {
    std::fprintf(stderr, "build paths: %s is longer than %zu bytes\n", path.c_str(), size - 1);
    std::abort();
  }
  std::memcpy(out, path.c_str(), path.size() + 1);
}

}  // namespace halvern::build_paths
