// The main of every test program. ctest reads "[  SKIPPED ]" in a test's
// output as a skip whatever the exit code, and GoogleTest marks every test
// of a suite whose SetUpTestSuite failed as skipped: such a run would pass
// CI unseen. The printer below reports those tests as failed instead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#ifdef HALVERN_TEST_MAIN_QAPPLICATION
#include <QApplication>
#include <optional>

#include "base/basetest/temp_dir.h"
#endif

#include <cstdio>
#include <memory>
#include <string_view>

namespace {

bool SuiteSetUpFailed(const testing::TestInfo& test) {
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    if (std::string_view(suite.name()) == test.test_suite_name()) {
      return suite.ad_hoc_test_result().Failed();
    }
  }
  return false;
}

class SetUpFailureAwarePrinter : public testing::TestEventListener {
 public:
  explicit SetUpFailureAwarePrinter(testing::TestEventListener* inner) : inner_(inner) {}

  void OnTestProgramStart(const testing::UnitTest& u) override { inner_->OnTestProgramStart(u); }
  void OnTestIterationStart(const testing::UnitTest& u, int i) override {
    inner_->OnTestIterationStart(u, i);
  }
  void OnEnvironmentsSetUpStart(const testing::UnitTest& u) override {
    inner_->OnEnvironmentsSetUpStart(u);
  }
  void OnEnvironmentsSetUpEnd(const testing::UnitTest& u) override {
    inner_->OnEnvironmentsSetUpEnd(u);
  }
  void OnTestSuiteStart(const testing::TestSuite& s) override { inner_->OnTestSuiteStart(s); }
  void OnTestStart(const testing::TestInfo& t) override { inner_->OnTestStart(t); }
  void OnTestPartResult(const testing::TestPartResult& r) override { inner_->OnTestPartResult(r); }
  void OnTestEnd(const testing::TestInfo& t) override {
    if (t.result()->Skipped() && SuiteSetUpFailed(t)) {
      std::printf("[  FAILED  ] %s.%s (its suite's set-up failed)\n", t.test_suite_name(), t.name());
      std::fflush(stdout);
      return;
    }
    inner_->OnTestEnd(t);
  }
  void OnTestSuiteEnd(const testing::TestSuite& s) override { inner_->OnTestSuiteEnd(s); }
  void OnEnvironmentsTearDownStart(const testing::UnitTest& u) override {
    inner_->OnEnvironmentsTearDownStart(u);
  }
  void OnEnvironmentsTearDownEnd(const testing::UnitTest& u) override {
    inner_->OnEnvironmentsTearDownEnd(u);
  }
  void OnTestIterationEnd(const testing::UnitTest& u, int i) override {
    // The summary lists skipped tests by name; with a failed set-up it would
    // print the marker ctest reads, so only the failure is reported.
    if (!AnySuiteSetUpFailed(u)) {
      inner_->OnTestIterationEnd(u, i);
      return;
    }
    std::printf("[  FAILED  ] a test suite's set-up failed\n");
    std::fflush(stdout);
  }
  void OnTestProgramEnd(const testing::UnitTest& u) override { inner_->OnTestProgramEnd(u); }

 private:
  static bool AnySuiteSetUpFailed(const testing::UnitTest& u) {
    for (int i = 0; i < u.total_test_suite_count(); ++i) {
      if (u.GetTestSuite(i)->ad_hoc_test_result().Failed()) return true;
    }
    return false;
  }

  std::unique_ptr<testing::TestEventListener> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  // GoogleTest's TempDir() reads TEST_TMPDIR only: a run that points TMPDIR
  // at a folder of its own gets its tests' files there too.
  if (const char* tmpdir = getenv("TMPDIR"); tmpdir != nullptr && tmpdir[0] != '\0') {
    setenv("TEST_TMPDIR", tmpdir, 0);
  }
  testing::InitGoogleMock(&argc, argv);
#ifdef HALVERN_TEST_MAIN_QAPPLICATION
  // Widgets need an application; tests never open a window on the desktop.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Without a runtime folder Qt makes one in $TMPDIR and leaves it there. A
  // death test's child inherits the parent's and makes none of its own.
  std::optional<halvern::basetest::TempDir> runtime;
  if (const char* dir = getenv("XDG_RUNTIME_DIR"); dir == nullptr || dir[0] == '\0') {
    runtime.emplace("qt-runtime");
    setenv("XDG_RUNTIME_DIR", runtime->str().c_str(), 1);
  }
  QApplication app(argc, argv);
#endif
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  listeners.Append(new SetUpFailureAwarePrinter(listeners.Release(listeners.default_result_printer())));
  return RUN_ALL_TESTS();
}
