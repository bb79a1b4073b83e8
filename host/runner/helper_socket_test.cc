/*
 * Checks which source supplies the helper socket's path and how many arguments the flag takes up.
 * The first test stores the setting halfway through, so its earlier expectations run without one
 * and its later ones with it.
 */
#include "host/runner/helper_socket.h"

#include <QCoreApplication>
#include <QSettings>

#include <gtest/gtest.h>

#include "host/testing/temp_dir.h"

namespace velmora::runner {
namespace {

TEST(HelperSocket, TheFlagWinsOverTheSettingWhichWinsOverTheSystemsHelper) {
  hosttest::TempDir dir("helper-socket-settings");
  QCoreApplication::setOrganizationName("Velmora");
  QCoreApplication::setApplicationName("helper-socket-test");
  // Must come before the first QSettings object, since the path applies only to objects created
  // afterwards.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir.path().string()));
  const auto path = [](QStringList args) {
    args.prepend(QStringLiteral("velmora"));
    return HelperSocketPath(args);
  };
  EXPECT_EQ(path({}), "") << "the system's helper";
  EXPECT_EQ(path({"--helper-socket", "/tmp/h.sock"}), "/tmp/h.sock");
  EXPECT_EQ(path({"--launched-at-login", "--helper-socket=/tmp/h.sock"}), "/tmp/h.sock");
  EXPECT_EQ(path({"--helper-socket"}), "") << "no path after it";
  {
    // The scope matters: destroying the QSettings writes the value out before the next lookup.
    QSettings s;
    s.setValue(kHelperSocketSetting, QStringLiteral("/run/user/1000/dev-helper.sock"));
  }
  EXPECT_EQ(path({}), "/run/user/1000/dev-helper.sock");
  EXPECT_EQ(path({"--helper-socket", "/tmp/h.sock"}), "/tmp/h.sock");
}

TEST(HelperSocket, TheProgramKnowsWhichArgumentsAreTheFlags) {
  EXPECT_EQ(HelperSocketArgs("--helper-socket"), 2);
  EXPECT_EQ(HelperSocketArgs("--helper-socket=/tmp/h.sock"), 1);
  // Shares the flag as a prefix, but an "s" follows where "=" is needed.
  EXPECT_EQ(HelperSocketArgs("--helper-sockets"), 0);
  EXPECT_EQ(HelperSocketArgs("--control-url"), 0);
}

}  // namespace
}  // namespace velmora::runner
