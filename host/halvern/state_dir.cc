#include "host/halvern/state_dir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace velmora::core {

std::string StateDirPath() {
  namespace fs = std::filesystem;
  fs::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = fs::path(home) / ".local" / "share";
  } else {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  return (base / "velmora").string();
}

std::string PrepareStateDir() {
  namespace fs = std::filesystem;
  const std::string dir = StateDirPath();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Only this user may read the engine's keys and caches under it.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return dir;
}

}  // namespace velmora::core
