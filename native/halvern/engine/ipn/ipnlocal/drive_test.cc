#include <chrono>
#include <thread>

#include "corvcfg/capability.h"
#include "drive/drivetest/fake_remote_fs.h"
#include "ipn/ipnlocal/drive_hooks.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipn/ipnlocal/backend_package.h"
#include "ipn/ipnlocal/serve_test_util.h"
#include "types/wire/codec.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::NotifyWatch;
using testing::ServeNode;

std::shared_ptr<const netmap::NetworkMap> driveMap(bool canShare) {
  auto nm = std::make_shared<netmap::NetworkMap>();
  corvcfg::Node self;
  self.ID = 1;
  self.Addresses = std::vector<netip::Prefix>{netip::MustParsePrefix("100.64.0.1/32")};
  if (canShare) nm->AllCaps.Add(corvcfg::nodecap::Cap("drive:share"));
  nm->SelfNode = corvcfg::NodeView(std::move(self));
  return nm;
}

// The share list lives in the profile's preferences; watchers get every
// change once, an empty list as [] and nothing for a repeated one.
TEST(BackendDrive, SharesInPrefsAndWatchers) {
  registerPackage();
  ServeNode n(nullptr, ServeNode::Map::kNone);
  auto fs = std::make_shared<drivetest::FakeRemoteFS>();
  n.ts.sys->Set(std::shared_ptr<drive::FileSystemForRemote>(fs));
  NotifyWatch watch(*n.b, 0);
  const std::function<bool(const ipn::Notify&)> sharesNotify = [](const ipn::Notify& x) {
    return !x.DriveShares.IsNil();
  };

  BackendAccess::setNetMap(*n.b, driveMap(false));
  ASSERT_TRUE(watch.WaitCount(sharesNotify, 1));
  std::shared_ptr<const ipn::Notify> first = watch.WaitFor(sharesNotify);
  EXPECT_THAT(*first->MarshalJSON(), ::testing::HasSubstr("\"DriveShares\":[]"));
  BackendAccess::setNetMap(*n.b, driveMap(false));
  EXPECT_FALSE(n.b->DriveSharingEnabled());

  BackendAccess::setNetMap(*n.b, driveMap(true));
  EXPECT_TRUE(n.b->DriveSharingEnabled());
  // The map's notification runs on a task with the list of that moment;
  // let it finish so it cannot land after the changes below.
  for (int i = 0; i < 3000 && n.b->trackedTasksRunning() > 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(n.b->DriveSetShare({.Name = " Docs ", .Path = "/srv/docs"}));
  ASSERT_FALSE(n.b->DriveSetShare({.Name = "apps", .Path = "/srv/apps"}));
  ASSERT_TRUE(watch.WaitCount(sharesNotify, 3));
  const std::vector<drive::Share> got = n.b->DriveGetShares();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "apps");
  EXPECT_EQ(got[1].Name, "docs");
  EXPECT_THAT(n.b->Prefs()->DriveShares->size(), 2u);
  EXPECT_EQ(fs->sharesSet().back().size(), 2u);
  ASSERT_FALSE(n.b->DriveSetServerAddr("127.0.0.1:5555"));
  EXPECT_EQ(fs->addr(), "127.0.0.1:5555");
  EXPECT_EQ(watch.Count(sharesNotify), 3);
}

}  // namespace
}  // namespace halvern::ipnlocal

namespace halvern::ipnlocal {
namespace {

class drivePeerBackend final : public peerapi::Backend {
 public:
  std::optional<WhoIsResult> WhoIs(const std::string&, const netip::AddrPort&) override { return std::nullopt; }
  std::shared_ptr<const netmap::NetworkMap> NetMapNoPeers() override { return nm; }
  std::optional<corvcfg::PeerCapMap> PeerCaps(const netip::Addr&) override { return std::nullopt; }
  bool OfferingExitNode() override { return false; }
  bool OfferingAppConnector() override { return false; }
  bool allowExitNodeDNSProxyToServeName(std::string_view) override { return false; }
  Error ObserveDNSResponse(std::span<const uint8_t>) override { return Error(); }
  std::shared_ptr<const filter::Filter> GetFilter() override { return nullptr; }
  bool OnlyNetstack() override { return true; }
  std::shared_ptr<ipnext::Extension> FindExtension(std::type_index) override { return nullptr; }
  qvd::System* Sys() override { return &sys; }

  std::shared_ptr<const netmap::NetworkMap> nm;
  qvd::System sys;
};

class drivePeer final : public peerapi::PeerAPIHandler {
 public:
  bool CanDebug() const override { return false; }
  bool IsSelfUntagged() const override { return false; }
  peerapi::Backend& LocalBackend() const override { return *b; }
  logger::Logf Logf() const override {
    return logger::FromLines([this](std::string_view l) { lines->push_back("peerapi: " + std::string(l)); });
  }
  logger::Logf Logfv1() const override {
    return logger::FromLines([this](std::string_view l) { lines->push_back("[v1] peerapi: " + std::string(l)); });
  }
  corvcfg::NodeView Peer() const override { return corvcfg::NodeView(); }
  corvcfg::PeerCapMap PeerCaps() const override { return caps; }
  netip::AddrPort RemoteAddr() const override { return netip::MustParseAddrPort("100.64.0.2:1"); }
  corvcfg::NodeView Self() const override { return corvcfg::NodeView(); }

  drivePeerBackend* b = nullptr;
  corvcfg::PeerCapMap caps;
  std::vector<std::string>* lines = nullptr;
};

TEST(PeerAPIDrive, RefusalsThenServedWithPermissions) {
  registerPackage();
  ASSERT_NE(peerapi::LookupPeerAPIPrefixHandler("/v0/drive/docs/a.txt"), nullptr);
  drivePeerBackend pb;
  std::vector<std::string> lines;
  drivePeer h;
  h.b = &pb;
  h.lines = &lines;
  const auto call = [&](std::string method = "GET") {
    httpapi::Request r;
    r.method = std::move(method);
    r.path = "/v0/drive/docs/a.txt";
    httpapi::ResponseRecorder w;
    handleServeDrive(h, w, r);
    return w;
  };
  httpapi::ResponseRecorder w = call();
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "corvdrive not enabled\n");
  pb.nm = driveMap(true);
  w = call();
  EXPECT_EQ(w.code(), 403);
  EXPECT_EQ(w.body(), "corvdrive not permitted\n");
  const corvcfg::peercap::Cap capDrive(corvcfg::CapabilityName("drive"));
  h.caps[capDrive] = std::vector<corvcfg::RawMessage>{corvcfg::RawMessage("{bad")};
  EXPECT_EQ(call().code(), 500);
  h.caps[capDrive] = std::vector<corvcfg::RawMessage>{corvcfg::RawMessage(R"({"Shares":["docs"],"Access":"rw"})")};
  w = call();
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "corvdrive not supported on platform\n");

  auto fs = std::make_shared<drivetest::FakeRemoteFS>();
  pb.sys.Set(std::shared_ptr<drive::FileSystemForRemote>(fs));
  lines.clear();
  w = call();
  EXPECT_EQ(w.code(), 200);
  ASSERT_EQ(fs->served().size(), 1u);
  EXPECT_EQ(fs->served()[0].path, "/docs/a.txt");
  EXPECT_EQ(fs->served()[0].perms, (drive::Permissions{{"docs", drive::kPermissionReadWrite}}));
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         "[v1] peerapi: corvdrive: got GET request from ",
                         "peerapi: corvdrive: share: GET from  to : status-code=200 ext=\".txt\" "
                         "content-type=\"text/plain\" tx=20 rx=0"));
  // Methods other than GET and PUT log their share line as verbose.
  lines.clear();
  EXPECT_EQ(call("PROPFIND").code(), 200);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("[v1] peerapi: corvdrive: share: PROPFIND from ")) << lines[1];
}

}  // namespace
}  // namespace halvern::ipnlocal
