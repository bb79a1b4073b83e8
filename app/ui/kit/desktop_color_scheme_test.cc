// File: app/ui/kit/desktop_color_scheme_test.cc
//
// The desktop's colour scheme read from a settings portal on a private
// session bus (a real dbus-daemon), the portal played by this test from a
// thread of its own, since the reader's first call blocks.
#include "app/ui/kit/desktop_color_scheme.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <chrono>

#include "app/util/test_wait.h"

namespace velmora::kit {
namespace {

// These must equal the names the reader uses, which sit in an unnamed namespace of its source and
// cannot be shared from there.
constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";

// Answers Read("org.freedesktop.appearance", "color-scheme") with `scheme`,
// wrapped in one variant more than the signature says when `nested`, as
// the portal has long done.
class FakeSettingsPortal final : public QDBusVirtualObject {
 public:
  // Atomic because the test sets and reads these from its own thread while handleMessage uses them
  // on the portal's thread.
  std::atomic<uint32_t> scheme{0};
  std::atomic<bool> nested{true};
  std::atomic<int> reads{0};

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    // Returning false leaves the message unhandled, and Qt then answers the caller with an error
    // itself.
    if (message.interface() != kInterface || message.member() != "Read") return false;
    ++reads;
    // value(i) yields an invalid variant for a missing argument, which becomes an empty string, so
    // a short call gets the NotFound error below.
    const QStringList args{message.arguments().value(0).toString(), message.arguments().value(1).toString()};
    if (args != QStringList{"org.freedesktop.appearance", "color-scheme"}) {
      connection.send(message.createErrorReply("org.freedesktop.portal.Error.NotFound", "no such setting"));
      return true;
    }
    const QVariant value = QVariant::fromValue(scheme.load());
    // With scheme 1, nested sends variant(variant(1)) and plain sends variant(1); the reader must
    // get 1 from both.
    const QVariant answer = nested ? QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(value))))
                                   : QVariant::fromValue(QDBusVariant(value));
    connection.send(message.createReply(answer));
    return true;
  }
};

// One daemon serves the whole suite, while each test gets its own portal object, thread and pair
// of connections. The two sides connect separately, so the reader's calls really cross the bus.
class DesktopColorSchemeBusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The standard session configuration would start the desktop's own
    // portal on demand where one is installed; this bus has only this test's.
    config_dir_ = new QTemporaryDir;
    ASSERT_TRUE(config_dir_->isValid());
    const QString config = config_dir_->filePath("bus.conf");
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The folder replaces %1 in the listen line, so the daemon makes its socket inside the
    // temporary folder.
    file.write(QString(kBusConfig).arg(config_dir_->path()).toUtf8());
    file.close();
    daemon_ = new QProcess;
    // --nofork keeps the daemon as this QProcess's own child, so that kill() ends it.
    // --print-address writes the address to standard output, where the lines below wait for it and
    // read it.
    daemon_->start("dbus-daemon", {"--config-file=" + config, "--nofork", "--print-address"});
    ASSERT_TRUE(daemon_->waitForStarted(10'000)) << "dbus-daemon is missing (scripts/setup installs it)";
    ASSERT_TRUE(daemon_->waitForReadyRead(10'000));
    address_ = new QString(QString::fromUtf8(daemon_->readLine()).trimmed());
    ASSERT_FALSE(address_->isEmpty());
  }
  static void TearDownTestSuite() {
    daemon_->kill();
    daemon_->waitForFinished();
    delete daemon_;
    delete address_;
    delete config_dir_;
  }

  void SetUp() override {
    // Qt keeps connections by name for the whole process, and asking for a name in use returns the
    // existing one. The counter gives each test new names, "kit-test-1-portal" and
    // "kit-test-1-reader" first.
    static int connections = 0;
    const QString name = QString("kit-test-%1").arg(++connections);
    portal_bus_name_ = name + "-portal";
    reader_bus_name_ = name + "-reader";
    QDBusConnection portal_bus = QDBusConnection::connectToBus(*address_, portal_bus_name_);
    ASSERT_TRUE(portal_bus.isConnected());
    portal_thread_.start();
    // Qt delivers a message in the thread its object lives in. On the test's thread the portal
    // could not answer, because that thread is blocked in the reader's call.
    portal_.moveToThread(&portal_thread_);
    ASSERT_TRUE(portal_bus.registerVirtualObject(kPath, &portal_));
  }
  void TearDown() override {
    // The object leaves the bus before its thread stops, so no new message is directed at a thread
    // without an event loop. The wait also ends the thread before portal_ and portal_thread_ are
    // destroyed.
    QDBusConnection(portal_bus_name_).unregisterObject(kPath);
    QDBusConnection::disconnectFromBus(portal_bus_name_);
    QDBusConnection::disconnectFromBus(reader_bus_name_);
    portal_thread_.quit();
    portal_thread_.wait();
  }

  // Kept out of SetUp so that a test can leave the name unowned; the object is then registered,
  // but a call to the portal's name does not find it.
  void ClaimPortalName() { ASSERT_TRUE(QDBusConnection(portal_bus_name_).registerService(kService)); }
  // The first call in a test connects; later ones return the same connection, as the name is the
  // same.
  QDBusConnection ReaderBus() const { return QDBusConnection::connectToBus(*address_, reader_bus_name_); }

  static constexpr const char* kBusConfig = R"(<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  static QTemporaryDir* config_dir_;
  static QProcess* daemon_;
  static QString* address_;
  QString portal_bus_name_;
  QString reader_bus_name_;
  QThread portal_thread_;
  FakeSettingsPortal portal_;
};

QTemporaryDir* DesktopColorSchemeBusTest::config_dir_ = nullptr;
QProcess* DesktopColorSchemeBusTest::daemon_ = nullptr;
QString* DesktopColorSchemeBusTest::address_ = nullptr;

TEST_F(DesktopColorSchemeBusTest, ReadsThePortalsPreference) {
  ClaimPortalName();
  const struct {
    uint32_t scheme;
    bool nested;
    std::optional<Brightness> preferred;
  } rows[] = {
      {1, true, Brightness::kDark}, {2, true, Brightness::kLight}, {0, true, std::nullopt},
      {1, false, Brightness::kDark}, {9, false, std::nullopt},
  };
  for (const auto& row : rows) {
    portal_.scheme = row.scheme;
    portal_.nested = row.nested;
    // A new reader for each row, because the value is read only in the constructor; the portal
    // must be set up before this line.
    const DesktopColorScheme scheme(ReaderBus());
    EXPECT_EQ(scheme.preferred(), row.preferred) << row.scheme << (row.nested ? " nested" : " plain");
  }
  // Five rows, one Read each: a reader that asked twice, or not at all, would show here.
  EXPECT_EQ(portal_.reads, 5);
}

TEST_F(DesktopColorSchemeBusTest, FollowsTheColourSchemeAsItChanges) {
  ClaimPortalName();
  portal_.scheme = 1;
  DesktopColorScheme scheme(ReaderBus());
  // The start must be dark, or the signals below would not add up to exactly one change.
  ASSERT_EQ(scheme.preferred(), Brightness::kDark);
  int changes = 0;
  QObject::connect(&scheme, &DesktopColorScheme::changed, [&] { ++changes; });

  const auto send = [this](const QString& name_space, const QString& key, uint32_t value) {
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, "SettingChanged");
    signal << name_space << key << QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)));
    ASSERT_TRUE(QDBusConnection(portal_bus_name_).send(signal));
  };
  // Another setting, then the same scheme again: no change; then light.
  send("org.freedesktop.appearance", "accent-color", 2);
  send("org.gnome.desktop.interface", "color-scheme", 2);
  send("org.freedesktop.appearance", "color-scheme", 1);
  send("org.freedesktop.appearance", "color-scheme", 2);
  // Signals arrive in order; 10 s only guards against a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The reader lives on this thread and gets bus signals through its event loop, so the wait has
  // to process events, not sleep.
  while (changes == 0 && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  util::RunQueued();
  // Checked after the queued work has run, since the loop above already stops at the first change.
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(scheme.preferred(), Brightness::kLight);
}

TEST_F(DesktopColorSchemeBusTest, ABusWithoutAPortalMeansNoPreference) {
  const auto start = std::chrono::steady_clock::now();
  const DesktopColorScheme scheme(ReaderBus());
  EXPECT_EQ(scheme.preferred(), std::nullopt);
  // The portal object is on the bus, but nobody owns its service name, so no Read may reach it.
  EXPECT_EQ(portal_.reads, 0);
  std::printf("answered without a portal in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  // No connection was made under this name, so isConnected() is false and the constructor returns
  // before any call.
  const DesktopColorScheme no_bus(QDBusConnection("velmora-no-such-bus"));
  EXPECT_EQ(no_bus.preferred(), std::nullopt);
}

}  // namespace
}  // namespace velmora::kit
