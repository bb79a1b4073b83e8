/*
 * Creates a uniquely named directory and ties its removal to one owning object. An empty path_
 * means that nothing is owned, which is how a moved-from object avoids deleting what it gave away.
 */
#include "base/basetest/temp_dir.h"

#include <stdlib.h>
#include <string.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace halvern::basetest {

std::filesystem::path TempRoot() {
  const char* env = getenv("TMPDIR");
  return env != nullptr && env[0] != '\0' ? std::filesystem::path(env) : std::filesystem::path("/tmp");
}

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (TempRoot() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in tmpl in place, so afterwards tmpl holds the real name.
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "TempDir: cannot make %s: %s\n", tmpl.c_str(), strerror(errno));
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() { Remove(); }

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The directory held so far is deleted before the other one is taken over.
    Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempDir::Remove() {
  if (path_.empty()) return;
  // Passing an error code keeps remove_all from reporting failures by exception, as this also runs
  // in the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace halvern::basetest
