// File: app/services/svc_test_util.h
//
// One devnet-control and devnet-svc (with a desk relay to offer) per test
// program, started on first use and stopped at exit, and the helpers the
// service tests share: curl as the browser of a sign-in.
#pragma once

#include <QObject>
#include <QProcess>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/services/google_oauth.h"
#include "app/util/test_wait.h"
#include "base/basetest/temp_dir.h"
#include "devnet/svc/program_test_util.h"
#include "gtest/gtest.h"

namespace velmora::services {

struct SvcEnv {
  // Goes last, once the programs that write into it have stopped.
  halvern::basetest::TempDir state;
  halvern::devcontrol::ControlProgram control;
  halvern::svc::SvcProgram svc;
};

// Null, with the reason in why, when the servers cannot run here.
inline SvcEnv* SharedSvc(std::string* why) {
  static std::unique_ptr<SvcEnv> env;
  static std::string failure;
  if (!env && failure.empty()) {
    failure = halvern::nstest::Unavailable({"curl"});
    if (failure.empty()) {
      halvern::basetest::TempDir state("svc-env");
      const std::string root = state.str();
      auto c = halvern::devcontrol::ControlProgram::Start(root);
      auto s = c.ok() ? halvern::svc::SvcProgram::Start(root + "/svc", root, {"--desk-relay", "127.0.0.1:7000"})
                      : halvern::Result<halvern::svc::SvcProgram>(c.error());
      if (s.ok()) {
        env.reset(new SvcEnv{std::move(state), std::move(*c), std::move(*s)});
      } else {
        failure = s.error().Message();
      }
    }
  }
  if (!env) *why = failure;
  return env.get();
}

// A fixture on the shared servers with no faults armed; it skips the test
// where they cannot run, and a subclass's SetUp returns when IsSkipped().
class SvcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    SvcEnv* env = SharedSvc(&why);
    if (!env) GTEST_SKIP() << why;
    svc_ = &env->svc;
    svc_->Admin("DELETE", "/admin/faults");
  }

  halvern::svc::SvcProgram* svc_ = nullptr;
};

template <typename T>
halvern::Result<T> WaitResult(const util::Pending<T>& p) {
  std::optional<halvern::Result<T>> r = util::WaitFor(p);
  EXPECT_TRUE(r.has_value()) << "no answer within 30 s";
  return r ? *r : halvern::Result<T>(halvern::Error::New("hang"));
}

// The browser of the sign-in tests: curl follows the authorization URL's
// redirects, unless `instead` is set and does something else with it.
class CurlLauncher final : public UrlLauncher {
 public:
  std::function<void(const QUrl&)> instead;
  QUrl last;
  util::Pending<bool> open(const QUrl& url) override {
    last = url;
    if (instead) {
      instead(url);
    } else {
      auto* p = new QProcess();
      QObject::connect(p, &QProcess::finished, p, &QObject::deleteLater);
      p->start("curl", {"-sL", "--max-time", "30", "-o", "/dev/null", QString::fromLatin1(url.toEncoded())});
    }
    return util::Pending<bool>::Ready(true);
  }
};

}  // namespace velmora::services
