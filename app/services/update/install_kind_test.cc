// Which install the app updates itself, read from dpkg's file lists the way
// dpkg writes them.
#include "app/services/update/install_kind.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;

TEST(InstallKind, FromDpkgLists) {
  const fs::path info = fs::temp_directory_path() / ("install-kind-" + std::to_string(getpid()));
  fs::remove_all(info);
  fs::create_directories(info);
  EXPECT_EQ(installKindOf("/usr/bin/velmora", info.string()), InstallKind::selfContained) << "no package";

  std::ofstream(info / "velmora.list") << "/.\n/usr\n/usr/bin\n/usr/bin/velmora\n/usr/libexec/velmora/velmora-helper\n";
  std::ofstream(info / "other.list") << "/opt/velmora/current/bin/velmora\n";
  const struct {
    const char* exe;
    InstallKind want;
  } cases[] = {
      {"/usr/bin/velmora", InstallKind::debianPackage},
      {"/usr/libexec/velmora/velmora-helper", InstallKind::debianPackage},
      {"/usr/bin/velmor", InstallKind::selfContained},                     // a prefix of a listed path
      {"/opt/velmora/current/bin/velmora", InstallKind::selfContained},    // another package's file
      {"/opt/velmora/releases/1.0.2/bin/velmora", InstallKind::selfContained},  // the archive install
  };
  for (const auto& c : cases) EXPECT_EQ(installKindOf(c.exe, info.string()), c.want) << c.exe;

  // A multi-arch package's list carries the architecture.
  fs::remove(info / "velmora.list");
  std::ofstream(info / "velmora:amd64.list") << "/usr/bin/velmora\n";
  EXPECT_EQ(installKindOf("/usr/bin/velmora", info.string()), InstallKind::debianPackage);
  fs::remove_all(info);
}

}  // namespace
}  // namespace velmora::update
