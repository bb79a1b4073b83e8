// Which install the app updates itself, read from the package's file list
// as dpkg-query prints it.
#include "app/services/update/install_kind.h"

#include "gtest/gtest.h"

namespace velmora::update {
namespace {

TEST(InstallKind, FromThePackagesFiles) {
  const std::string files =
      "/.\n/usr\n/usr/bin\n/usr/bin/velmora\n/usr/libexec/velmora\n/usr/libexec/velmora/velmora-helper\n";
  const struct {
    const char* exe;
    std::string files;
    InstallKind want;
  } cases[] = {
      {"/usr/bin/velmora", files, InstallKind::debianPackage},
      {"/usr/libexec/velmora/velmora-helper", files, InstallKind::debianPackage},
      {"/usr/bin/velmor", files, InstallKind::selfContained},                        // a prefix of a listed path
      {"/usr/bin/velmora", "/usr/bin/velmora-other\n", InstallKind::selfContained},  // a longer one
      {"/opt/velmora/releases/1.0.2/bin/velmora", files, InstallKind::selfContained},  // the archive install
      {"/usr/bin/velmora", "", InstallKind::selfContained},                          // no package, or no dpkg
  };
  for (const auto& c : cases) EXPECT_EQ(installKindOf(c.exe, c.files), c.want) << c.exe;
}

}  // namespace
}  // namespace velmora::update
