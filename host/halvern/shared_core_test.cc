#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/basetest/temp_dir.h"
#include "host/channel/main_queue.h"
#include "host/halvern/embedded_qv_core.h"
#include "host/halvern/no_bridge.h"
#include "qvtime/fake_clock.h"

namespace velmora::core {
namespace {

// The process's core is made once per process, so this is the one test that
// reaches it.
TEST(SharedCore, OneCoreForEveryThreadMadeWithoutAnEngineCall) {
  const halvern::basetest::TempDir tmp("velmora-shared-core");
  const std::string data_home = tmp.str();
  setenv("XDG_DATA_HOME", data_home.c_str(), 1);  // the user's own state stays untouched

  EXPECT_EQ(EmbeddedQvCore::Shared(), nullptr) << "made before its GUI thread's queue was named";
  auto main = channel::ManualMainQueue::New(halvern::qvtime::FakeClock::New());
  EmbeddedQvCore::InstallShared(main);
  EmbeddedQvCore::InstallShared(channel::ManualMainQueue::New(halvern::qvtime::FakeClock::New()));  // ignored

  std::shared_ptr<EmbeddedQvCore> a, b;
  std::thread ta([&] { a = EmbeddedQvCore::Shared(); });
  std::thread tb([&] { b = EmbeddedQvCore::Shared(); });
  ta.join();
  tb.join();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(EmbeddedQvCore::Shared(), a);

  // The state directory is ready for the engine, private to the user...
  struct stat st {};
  ASSERT_EQ(stat((data_home + "/velmora").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // ...and no bridge was made: the cached addresses answer without one.
  EXPECT_EQ(a->CachedIPsJSON(), kNoCachedIPs);
}

}  // namespace
}  // namespace velmora::core
