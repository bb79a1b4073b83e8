// The remote files paths both sides agree on: the home folder a server
// shares by default and the desk inbox beneath it.
#include "halvern/bridge/mesh_fs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace halvern::bridge {

namespace {

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return Error::New("$HOME is not defined");
}

}  // namespace

Result<std::string> DeskFileRecvInbox() {
  Result<std::string> home = HomeDir();
  if (!home.ok()) return Errorf("locate home directory: %w", home.error());
  return *home + "/Downloads/Velmora";
}

std::string MeshFSRootDir(const std::string& root) {
  if (!root.empty()) return root;
  Result<std::string> home = HomeDir();
  return home.ok() ? *home : "";
}

}  // namespace halvern::bridge
