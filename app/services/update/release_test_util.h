// File: app/services/update/release_test_util.h
//
// For the update tests: devnet-svc with a fresh release key and no
// releases, an update service and controller over it with a cache of the
// test's own, and publishing an archive as a version.
#pragma once

#include <gtest/gtest.h>

#include <QSslCertificate>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/services/api_client.h"
#include "app/services/svc_test_util.h"
#include "app/services/update/update_controller.h"
#include "app/services/update/update_service.h"
#include "app/util/fake_ui_clock.h"

namespace velmora::update {

class ReleaseSvcTest : public services::SvcTest {
 protected:
  void SetUp() override {
    SvcTest::SetUp();
    if (IsSkipped()) return;
    std::filesystem::remove_all(svc_->dir + "/releases");
    ASSERT_FALSE(halvern::nstest::Run({halvern::svc::kSvcProgramPath, "release-key", "--state-dir", svc_->dir}));
    cache_ = svc_->dir + "/cache-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(cache_);
    api_ = std::make_unique<services::ApiClient>("http://" + svc_->http, clock_, QList<QSslCertificate>{},
                                                 [](std::string_view) {});
    service_ = std::make_unique<UpdateService>(*api_, cache_);
    controller_ = std::make_unique<UpdateController>(*service_);
  }
  // Publishes bytes as version's archive.
  void Publish(const std::string& version, const std::string& bytes, std::vector<std::string> extra = {}) {
    const std::string path = svc_->dir + "/upload-" + version;
    std::ofstream(path, std::ios::binary) << bytes;
    std::vector<std::string> argv = {halvern::svc::kSvcProgramPath, "publish-release", "--state-dir", svc_->dir,
                                     "--version", version, "--archive", path};
    argv.insert(argv.end(), extra.begin(), extra.end());
    EXPECT_FALSE(halvern::nstest::Run(argv));
  }

  util::FakeUiClock clock_;
  std::string cache_;
  std::unique_ptr<services::ApiClient> api_;
  std::unique_ptr<UpdateService> service_;
  std::unique_ptr<UpdateController> controller_;
};

}  // namespace velmora::update
