/*
 * Decides whether the running binary belongs to the Debian package by looking for its resolved
 * path in the file list that dpkg-query prints. A failure to read the path or to get the list ends
 * in selfContained.
 */
#include "app/services/update/install_kind.h"

#include <QProcess>
#include <QStringList>
#include <filesystem>
#include <sstream>

namespace velmora::update {
namespace {

constexpr const char* kDpkgQuery = "/usr/bin/dpkg-query";
constexpr int kDpkgQueryWaitMs = 10000;

// The package's files, or "" when dpkg does not know it (or is not there).
std::string PackageFiles() {
  QProcess dpkg;
  dpkg.start(kDpkgQuery, {"--listfiles", "velmora"});
  // The wait also returns false when the program could not start, so a missing dpkg-query takes
  // this branch as well.
  if (!dpkg.waitForFinished(kDpkgQueryWaitMs) || dpkg.exitStatus() != QProcess::NormalExit || dpkg.exitCode() != 0) {
    dpkg.kill();
    return "";
  }
  return dpkg.readAllStandardOutput().toStdString();
}

}  // namespace

InstallKind installKindOf(const std::string& executable, const std::string& packageFiles) {
  std::istringstream lines(packageFiles);
  for (std::string line; std::getline(lines, line);) {
    if (line == executable) return InstallKind::debianPackage;
  }
  return InstallKind::selfContained;
}

InstallKind runningInstallKind() {
  // The static is initialized once even with concurrent first callers; that first call can block
  // for about ten seconds on dpkg-query.
  static const InstallKind kind = [] {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? InstallKind::selfContained : installKindOf(exe.string(), PackageFiles());
  }();
  return kind;
}

}  // namespace velmora::update
