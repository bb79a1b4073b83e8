#include "qvd/system.h"

#include <gtest/gtest.h>

#include "ipn/store/mem/mem.h"
#include "net/netns/netns.h"
#include "platform/wireguard/wgtest/memory.h"
#include "wgengine/userspace.h"

namespace halvern::qvd {
namespace {

std::shared_ptr<ipn::StateStore> NewMemStore() { return std::make_shared<ipn::store::mem::Store>(); }

// A stand-in for a part whose class this build only declares; never used.
template <typename T>
std::shared_ptr<T> Opaque() {
  auto owner = std::make_shared<int>();
  return std::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

class NullNetstack final : public NetstackImpl {
 public:
  Error Start(std::any) override { return Error(); }
  void UpdateActiveVIPServices(const std::vector<std::string>&) override {}
  void UpdateIPServiceMappings(const std::map<netip::Addr, corvcfg::ServiceName>&) override {}
  void UpdateNetstackIPs(const netmap::NetworkMap*) override {}
};

class SystemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { netns::SetDisableBindConnToInterface(logger::Discard, true); }
};

// Wired as the embeddable server wires it: the engine files its parts
// through Set, then the server files the engine and the state store.
TEST_F(SystemTest, EngineFilesItsPartsAndAFakeTunMeansNetstack) {
  struct Case {
    const char* name;
    std::shared_ptr<wireguard::Tun> tun;
    bool netstack;
  } cases[] = {
      {"no device: the fake TUN", nullptr, true},
      {"a device that carries packets", std::make_shared<wireguard::MemTun>(), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<System> sys = NewSystem();
    const std::shared_ptr<ipn::StateStore> store = NewMemStore();
    wgengine::Config c;
    c.Tun = tc.tun;
    c.Metrics = std::make_shared<usermetric::Registry>();
    c.EventBus = sys->Bus.Get();
    c.HealthTracker = sys->HealthTracker.Get();
    c.NetMon = netmon::Monitor::NewStatic();
    c.Dialer = std::make_shared<qvdial::Dialer>();
    c.SetSubsystem = [s = sys.get()](std::any v) { s->Set(v); };
    c.ExtraSubsystem = std::any(store);
    Result<std::shared_ptr<wgengine::Engine>> e = wgengine::NewUserspaceEngine(logger::Discard, c);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    sys->Set(*e);
    sys->Set(store);  // the same store a second time changes nothing

    auto* ue = dynamic_cast<wgengine::UserspaceEngine*>(e->get());
    ASSERT_NE(ue, nullptr);
    EXPECT_EQ(sys->Engine.Get(), *e);
    EXPECT_EQ(sys->Tun.Get(), ue->tundev());
    EXPECT_EQ(sys->MagicSock.Get(), ue->magicConn());
    EXPECT_EQ(sys->NetMon.Get(), c.NetMon);
    EXPECT_EQ(sys->Dialer.Get(), c.Dialer);
    EXPECT_TRUE(sys->DNSManager.GetOK().second);
    EXPECT_TRUE(sys->Router.GetOK().second);
    EXPECT_EQ(sys->StateStore.Get(), store);
    EXPECT_EQ(sys->IsNetstack(), tc.netstack);
    EXPECT_EQ(sys->IsNetstackRouter(), tc.netstack);
    EXPECT_FALSE(sys->Netstack.GetOK().second);

    (*e)->Close();
    sys->Bus.Get()->Close();
  }
}

TEST(SystemSetTest, PartsTheEngineDoesNotFile) {
  System sys;
  auto netstack = std::make_shared<NullNetstack>();
  auto local = Opaque<drive::FileSystemForLocal>();
  auto remote = Opaque<drive::FileSystemForRemote>();
  auto policy = std::make_shared<policyclient::NoPolicyClient>();
  EXPECT_EQ(&sys.PolicyClientOrDefault(), &policyclient::Get());

  sys.Set(netstack);  // a concrete class files under its interface
  sys.Set(std::any(local));
  sys.Set(std::any(remote));
  sys.Set(policy);
  EXPECT_EQ(sys.Netstack.Get(), netstack);
  EXPECT_EQ(sys.DriveForLocal.Get(), local);
  EXPECT_EQ(sys.DriveForRemote.Get(), remote);
  EXPECT_EQ(&sys.PolicyClientOrDefault(), policy.get());
}

TEST(SystemSetTest, NetstackRouterWithoutFakeTun) {
  System sys;
  EXPECT_FALSE(sys.IsNetstackRouter());
  sys.NetstackRouter.Set(false);
  EXPECT_FALSE(sys.IsNetstackRouter());

  System with_router;
  with_router.NetstackRouter.Set(true);
  EXPECT_TRUE(with_router.IsNetstackRouter());
  EXPECT_FALSE(with_router.IsNetstack());
}

TEST(SystemDeathTest, MisuseStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  System sys;
  EXPECT_DEATH(sys.Engine.Get(), "wgengine::Engine> is not set");
  sys.Set(NewMemStore());
  EXPECT_DEATH(sys.Set(NewMemStore()), "ipn::StateStore> is already set");
  sys.NetstackRouter.Set(true);
  EXPECT_DEATH(sys.NetstackRouter.Set(false), "bool is already set");

  EXPECT_DEATH(sys.Set(std::any(std::string("text"))), "unknown type std::.*string");
  EXPECT_DEATH(sys.Set(std::make_shared<int>(1)), "unknown type std::shared_ptr<int>");
  EXPECT_DEATH(sys.Set(std::any()), "unknown type <nil>");
  EXPECT_DEATH(sys.Set(std::shared_ptr<wgengine::Engine>()), "unknown type <nil>");

  EXPECT_DEATH(NewSystemWithBus(nullptr), "nil eventbus");
}

}  // namespace
}  // namespace halvern::qvd
