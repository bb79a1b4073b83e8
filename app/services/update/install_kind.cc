#include "app/services/update/install_kind.h"

#include <filesystem>
#include <fstream>

namespace velmora::update {

InstallKind installKindOf(const std::string& executable, const std::string& dpkgInfoDir) {
  // A package of one architecture has the plain name; a multi-arch one, the
  // architecture after a colon.
  for (const char* list : {"/velmora.list", "/velmora:amd64.list"}) {
    std::ifstream in(dpkgInfoDir + list);
    for (std::string line; std::getline(in, line);) {
      if (line == executable) return InstallKind::debianPackage;
    }
  }
  return InstallKind::selfContained;
}

InstallKind runningInstallKind() {
  static const InstallKind kind = [] {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? InstallKind::selfContained : installKindOf(exe.string());
  }();
  return kind;
}

}  // namespace velmora::update
