// The update service and controller against devnet-svc's signed releases:
// the check, the download with its checks and faults, the reuse of an
// archive already there, progress, and staging.
#include "app/services/update/update_service.h"

#include <QByteArray>
#include <QSslCertificate>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/services/svc_test_util.h"
#include "app/services/update/release_test_util.h"
#include "app/services/update/update_controller.h"
#include "gtest/gtest.h"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using halvern::Result;
using nlohmann::json;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the controller and service over the release fixture and records each phase the controller
// announces, so that tests can check the order of phases and not just the last one.
class UpdateServiceTest : public ReleaseSvcTest {
 protected:
  void SetUp() override {
    ReleaseSvcTest::SetUp();
    // A skipped base set-up may have left no controller to listen to.
    if (IsSkipped()) return;
    controller_->AddListener([this] { phases_.push_back(controller_->phase()); });
  }
  // Publishes an archive of size bytes as version.
  std::string Publish(const std::string& version, size_t size, std::vector<std::string> extra = {}) {
    // Fills the archive with a fixed pattern that repeats only after 251 bytes, so lost or shifted
    // data shows up. For "1.0.3", of length 5, the first bytes are 5, 136 and 16.
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>((i * 131 + version.size()) % 251);
    ReleaseSvcTest::Publish(version, bytes, std::move(extra));
    return bytes;
  }
  // Makes the service answer requests for path with the named fault until the faults are deleted.
  // ASSERT needs a void function, hence no return value.
  void Fault(const std::string& path, const std::string& fault) {
    ASSERT_EQ(svc_->Admin("POST", "/admin/faults", json{{"path", path}, {"fault", fault}}.dump()).status, 200);
  }
  // Counts the archive requests the service has recorded. Tests compare the number before and
  // after a step, so earlier requests do not matter.
  size_t Downloads() const {
    size_t n = 0;
    for (const json& r : svc_->Admin("GET", "/admin/recorded").Json()) {
      n += r["path"].get<std::string>().starts_with("/releases/");
    }
    return n;
  }
  // The manifest's asset for version, as the service offers it.
  ReleaseAsset Asset() {
    // Runs a real check, so the controller holds the same asset afterwards and downloadAndStage
    // can follow.
    EXPECT_TRUE(services::WaitResult(controller_->checkForUpdate()).ok());
    EXPECT_TRUE(controller_->asset().has_value());
    return controller_->asset().value_or(ReleaseAsset{});
  }

  std::vector<UpdatePhase> phases_;
};

TEST_F(UpdateServiceTest, Check) {
  // Nothing is published yet: that counts as up to date and not as a failure.
  Result<bool> none = services::WaitResult(controller_->checkForUpdate());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_EQ(controller_->phase(), UpdatePhase::upToDate);

  // 1.0.2 is not offered but 1.0.3 below is, so the build under test counts as at least 1.0.2 and
  // older than 1.0.3.
  Publish("1.0.2", 10);
  EXPECT_FALSE(*services::WaitResult(controller_->checkForUpdate()));
  EXPECT_EQ(controller_->phase(), UpdatePhase::upToDate);
  EXPECT_FALSE(controller_->isMandatory());

  Publish("1.0.3", 10, {"--notes-en", "Better"});
  // Drops the phases of the earlier checks so that the exact sequence below belongs to this check
  // alone.
  phases_.clear();
  EXPECT_TRUE(*services::WaitResult(controller_->checkForUpdate()));
  EXPECT_EQ(phases_, (std::vector<UpdatePhase>{UpdatePhase::checking, UpdatePhase::available}));
  EXPECT_EQ(controller_->offeredVersion(), "1.0.3");
  // Only English notes were published, so asking for French falls back to them.
  EXPECT_EQ(controller_->manifest()->localizedNotes("fr"), "Better");
  EXPECT_FALSE(controller_->isMandatory());

  // An older release marked mandatory makes this build unsupported.
  Publish("1.0.2.5", 10, {"--mandatory"});
  EXPECT_TRUE(*services::WaitResult(controller_->checkForUpdate()));
  // The offered asset is still 1.0.3, which is not mandatory itself. The controller's answer comes
  // from the other release in the manifest.
  EXPECT_FALSE(controller_->asset()->mandatory);
  EXPECT_TRUE(controller_->isMandatory());

  Fault("/api/v1/release/latest", "non-object");
  EXPECT_FALSE(*services::WaitResult(controller_->checkForUpdate()));
  // fetchManifest gives no manifest for such a reply. The controller goes back to idle without an
  // error and drops the manifest of the earlier check.
  EXPECT_EQ(controller_->phase(), UpdatePhase::idle);
  EXPECT_FALSE(controller_->manifest().has_value());

  // The non-object fault is removed first, so that the next check meets only the 500.
  svc_->Admin("DELETE", "/admin/faults");
  Fault("/api/v1/release/latest", "plain-500");
  // A failed check still yields a value, false, so dereferencing is fine; the failure itself is in
  // phase() and error().
  EXPECT_FALSE(*services::WaitResult(controller_->checkForUpdate()));
  EXPECT_EQ(controller_->phase(), UpdatePhase::failed);
  EXPECT_EQ(controller_->error(), "ApiException(500, INTERNAL): upstream exploded");
  controller_->reset();
  EXPECT_EQ(controller_->phase(), UpdatePhase::idle);
  EXPECT_FALSE(controller_->error().has_value());
}

TEST_F(UpdateServiceTest, DownloadVerifyAndStage) {
  const std::string bytes = Publish("1.0.3", 300000);
  const ReleaseAsset asset = Asset();
  std::vector<double> progress;
  controller_->AddListener([&] {
    if (controller_->phase() == UpdatePhase::downloading) progress.push_back(controller_->progress());
  });
  Result<std::string> staged = services::WaitResult(controller_->downloadAndStage());
  ASSERT_TRUE(staged.ok()) << staged.error().Message();
  EXPECT_EQ(*staged, cache_ + "/velmora-update/1.0.3/staging");
  EXPECT_EQ(controller_->stagedPath(), *staged);
  // Extracting is the last phase announced by a successful run; the staged path tells that it is
  // done.
  EXPECT_EQ(phases_.back(), UpdatePhase::extracting);
  ASSERT_FALSE(progress.empty());
  // The last chunk brings the received bytes to the full length, 300000 of 300000.
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  const std::string archive = *staged + "/velmora-1.0.3-linux.tar.zst";
  EXPECT_EQ(ReadFile(archive), bytes);
  // The file holds the decoded bytes, so they are encoded again to compare with the manifest's
  // base64.
  EXPECT_EQ(QByteArray::fromStdString(ReadFile(archive + ".sig")).toBase64().toStdString(), asset.signature);
  // Staging moves the archive instead of copying it.
  EXPECT_FALSE(fs::exists(cache_ + "/velmora-update/1.0.3/velmora-1.0.3-linux.tar.zst"));

  // Staging again starts from an empty folder.
  std::ofstream(*staged + "/left-over") << "x";
  const size_t before = Downloads();
  Result<std::string> again = services::WaitResult(controller_->downloadAndStage());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // The first run moved the archive out of the work folder, so there is nothing to reuse and one
  // more request is made.
  EXPECT_EQ(Downloads(), before + 1);
  EXPECT_FALSE(fs::exists(*staged + "/left-over"));
}

// Runs each fault through the whole controller path and expects the same message from the result
// and from error(), with no files left behind.
TEST_F(UpdateServiceTest, DownloadFaults) {
  Publish("1.0.3", 200000);
  const ReleaseAsset asset = Asset();
  const std::string archive = cache_ + "/velmora-update/1.0.3/velmora-1.0.3-linux.tar.zst";
  struct Case {
    std::string fault;
    std::string error;  // its beginning
  } cases[] = {{"plain-500", "download failed (500)"}, {"not-found", "download failed (404)"},
               {"wrong-bytes", "sha256 mismatch"},     {"truncated", "download"}};
  for (const Case& c : cases) {
    // Faults stay until deleted, so the previous case's must go before the next is set.
    svc_->Admin("DELETE", "/admin/faults");
    Fault("/releases/*", c.fault);
    Result<std::string> r = services::WaitResult(controller_->downloadAndStage());
    ASSERT_FALSE(r.ok()) << c.fault;
    // Compares only the beginning, because the truncated case fixes no more of its message than
    // "download".
    EXPECT_EQ(r.error().Message().substr(0, c.error.size()), c.error) << c.fault << ": " << r.error().Message();
    EXPECT_EQ(controller_->phase(), UpdatePhase::failed) << c.fault;
    EXPECT_EQ(controller_->error(), r.error().Message()) << c.fault;
    // A leftover of the announced size would be taken by the next downloadZip without a request,
    // and the next case would not meet its fault.
    EXPECT_FALSE(fs::exists(archive)) << c.fault;
    EXPECT_FALSE(fs::exists(archive + ".sig")) << c.fault;
  }
  // Retrying after the fault is gone starts again from 0.
  svc_->Admin("DELETE", "/admin/faults");
  phases_.clear();
  EXPECT_TRUE(services::WaitResult(controller_->downloadAndStage()).ok());
  // A retry goes straight from failed to downloading; no reset() is needed in between.
  EXPECT_EQ(phases_.front(), UpdatePhase::downloading);
}

TEST_F(UpdateServiceTest, ReuseProgressAndNames) {
  Publish("1.0.3", 50000);
  ReleaseAsset asset = Asset();

  // An archive of exactly the announced size is taken without a request.
  const std::string dir = cache_ + "/velmora-update/1.0.3";
  fs::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so all 50000 bytes are on disk
  // before downloadZip looks at the size.
  std::ofstream(dir + "/velmora-1.0.3-linux.tar.zst") << std::string(50000, 'z');
  const size_t before = Downloads();
  std::vector<double> progress;
  Result<std::string> reused =
      services::WaitResult(service_->downloadZip(asset, [&](double p) { progress.push_back(p); }));
  ASSERT_TRUE(reused.ok()) << reused.error().Message();
  // Reuse reports progress exactly once, as complete.
  EXPECT_EQ(progress, std::vector<double>{1.0});
  EXPECT_EQ(Downloads(), before);
  // Removed so that the next call has to download. The path in reused stays valid for the later
  // steps, as version and file name do not change.
  fs::remove(*reused);

  // Without a length and without a size there is nothing to measure against;
  // with a size below the real one progress passes 1.
  Fault("/releases/*", "no-length");
  // Size 0 rules out reuse too, so this call downloads and has no total to divide by.
  asset.sizeBytes = 0;
  progress.clear();
  ASSERT_TRUE(services::WaitResult(service_->downloadZip(asset, [&](double p) { progress.push_back(p); })).ok());
  EXPECT_TRUE(progress.empty());
  fs::remove(*reused);
  // The total stays 1000 while 50000 bytes arrive, so the last fraction is 50.
  asset.sizeBytes = 1000;
  ASSERT_TRUE(services::WaitResult(service_->downloadZip(asset, [&](double p) { progress.push_back(p); })).ok());
  ASSERT_FALSE(progress.empty());
  EXPECT_GT(progress.back(), 1.0);

  // An upper-case checksum in the manifest matches.
  svc_->Admin("DELETE", "/admin/faults");
  // The manifest's size is 50000 again below, and a file of that size would be reused without its
  // checksum being compared.
  fs::remove(*reused);
  auto j = json::parse(svc_->Call("GET", "/api/v1/release/latest").body)["releases"][0];
  std::string upper = j["sha256"];
  // toupper takes an unsigned char value; a negative char would be undefined behaviour.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  j["sha256"] = upper;
  // Goes through fromJson because downloadZip compares the checksum text exactly, so the case has
  // to be settled when the manifest is parsed.
  Result<ReleaseAsset> shouting = ReleaseAsset::fromJson(util::Json::parse(j.dump()));
  ASSERT_TRUE(shouting.ok());
  EXPECT_TRUE(services::WaitResult(service_->downloadZip(*shouting, {})).ok());

  // Versions and names that are not one folder name are refused before any
  // folder is made or removed.
  for (const char* v : {"../x", "..", ".", "", "a/b"}) {
    // A root of its own that nothing else creates, so its mere existence would show that a refused
    // version had touched the disk.
    const std::string root = cache_ + "-names";
    UpdateService names(*api_, root);
    ReleaseAsset bad = asset;
    bad.version = v;
    Result<std::string> r = services::WaitResult(names.downloadZip(bad, {}));
    EXPECT_FALSE(r.ok()) << v;
    EXPECT_FALSE(names.extractStaging(v, *reused).ok()) << v;
    EXPECT_FALSE(fs::exists(root)) << v;
  }
  ReleaseAsset nameless = asset;
  // The version is good here, so the refusal comes from the url, whose last segment is empty.
  nameless.url = "http://" + svc_->http + "/releases/";
  EXPECT_FALSE(services::WaitResult(service_->downloadZip(nameless, {})).ok());
}

// No check has run, so there is no asset. The call fails before any phase is announced, which
// leaves the controller idle and the listener unheard.
TEST_F(UpdateServiceTest, WithoutAssetNothingStarts) {
  Result<std::string> r = services::WaitResult(controller_->downloadAndStage());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no update asset");
  EXPECT_EQ(controller_->phase(), UpdatePhase::idle);
  EXPECT_TRUE(phases_.empty());
}

}  // namespace
}  // namespace velmora::update
