// The dialer in a namespace with two uplinks and a mesh link, nc listening
// behind each:
//
//   A (10.1.0.2; 198.18.0.1 on lo; nc :8000, :8001, udp :8003) --- veth-a -+
//   B (10.2.0.2; 198.18.0.1 on lo; nc :8000)                    --- veth-b -+- H (dialer)
//   M (100.64.0.2; nc :8002)                                    --- utun4  -+
//
// H's default route leaves by veth-a; 100.64.0.0/10 goes into utun4.
#include <gtest/gtest.h>

#include <thread>

#include "net/qvdial/qvdial.h"
#include "platform/nstest/nstest.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::qvdial {
namespace {

using netip::MustParseAddr;
using netip::MustParsePrefix;

int64_t Counter(std::string_view name) {
  return (*clientmetric::Default().GetOrCreate(name, clientmetric::Type::kCounter))->Value();
}

class QvdialInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = nstest::Unavailable({"nc"}); !why.empty()) GTEST_SKIP() << why;
    const std::string sfx = nstest::UniqueSuffix();
    for (const char* n : {"qdh", "qda", "qdb", "qdm"}) {
      auto ns = nstest::Namespace::Create(std::string(n) + sfx);
      ASSERT_TRUE(ns.ok()) << ns.error().Message();
      ns_.push_back(std::move(*ns));
    }
    Link("veth-a", 1, "10.1.0.1/24", "10.1.0.2/24");
    Link("veth-b", 2, "10.2.0.1/24", "10.2.0.2/24");
    Link("utun4", 3, "100.64.0.1/32", "100.64.0.2/10");
    for (int i = 0; i < 4; i++) In(i, {"ip", "link", "set", "lo", "up"});
    In(0, {"ip", "route", "add", "100.64.0.0/10", "dev", "utun4"});
    In(0, {"ip", "route", "add", "default", "via", "10.1.0.2", "dev", "veth-a"});
    In(1, {"ip", "addr", "add", "198.18.0.1/32", "dev", "lo"});
    In(2, {"ip", "addr", "add", "198.18.0.1/32", "dev", "lo"});
    In(3, {"ip", "route", "add", "100.64.0.1/32", "dev", "eth0"});
    Listen(1, "198.18.0.1", "8000");
    Listen(1, "10.1.0.2", "8001");
    Listen(1, "10.1.0.2", "8003", "-lku");
    Listen(2, "198.18.0.1", "8000");
    Listen(3, "100.64.0.2", "8002");
  }

  // A veth pair from H to namespace `peer`, whose end is "eth0".
  void Link(const std::string& name, int peer, const std::string& here, const std::string& there) {
    In(0, {"ip", "link", "add", name, "type", "veth", "peer", "name", "eth0", "netns", ns_[peer].name()});
    In(0, {"ip", "addr", "add", here, "dev", name});
    In(0, {"ip", "link", "set", name, "up"});
    In(peer, {"ip", "addr", "add", there, "dev", "eth0"});
    In(peer, {"ip", "link", "set", "eth0", "up"});
  }
  void In(int ns, std::vector<std::string> argv) {
    Error e = ns_[ns].Exec(std::move(argv));
    ASSERT_FALSE(e) << e.Message();
  }
  void Listen(int ns, const std::string& ip, const std::string& port, const std::string& flags = "-lk") {
    auto p = nstest::Process::Start(ns_[ns].ExecArgv({"nc", flags, ip, port}));
    ASSERT_TRUE(p.ok()) << p.error().Message();
    peers_.push_back(std::move(*p));
  }

  std::vector<nstest::Namespace> ns_;
  std::vector<nstest::Process> peers_;
};

// Dials until nc listens; a dial that is refused leaves nothing tracked.
Result<std::shared_ptr<netio::Conn>> DialWhenUp(Dialer& d, const std::string& address) {
  for (int i = 0;; i++) {
    auto c = d.UserDial(Background(), "tcp", address);
    if (c.ok() || i == 500) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(QvdialInteropTest, DefaultRouteMoveClosesTrackedConnectionsOnly) {
  Error err = nstest::InNamespace(ns_[0].name(), [&]() -> Error {
    auto bus = eventbus::Bus::New();
    auto watch = eventbus::Subscribe<netmon::ChangeDelta>(bus->Client("test"));
    auto marker = eventbus::Publish<netmon::ChangeDelta>(bus->Client("marker"));
    HV_ASSIGN_OR_RETURN(auto mon, netmon::Monitor::New(bus, logger::Discard));
    mon->Start();
    auto d = std::make_shared<Dialer>();
    d->SetNetMon(mon);
    d->SetBus(bus);  // link changes arrive in bus order, like the watcher's
    d->SetRoutes({MustParsePrefix("100.64.0.0/10")}, {MustParsePrefix("10.1.0.0/24")});

    HV_ASSIGN_OR_RETURN(auto mesh, DialWhenUp(*d, "100.64.0.2:8002"));
    HV_ASSIGN_OR_RETURN(auto local, DialWhenUp(*d, "10.1.0.2:8001"));
    HV_ASSIGN_OR_RETURN(auto remote, DialWhenUp(*d, "198.18.0.1:8000"));
    HV_ASSIGN_OR_RETURN(auto udp, d->UserDial(Background(), "udp", "10.1.0.2:8003"));
    EXPECT_EQ(mesh->LocalAddr().ip.addr(), MustParseAddr("100.64.0.1"));  // left through utun4
    EXPECT_EQ(local->LocalAddr().ip.addr(), MustParseAddr("10.1.0.1"));

    // An added address closes nothing. Once the watcher has seen it, a
    // marker published after it tells when the dialer has handled it.
    const int64_t closes = Counter("qvdial_linkchange_closes");
    HV_RETURN_IF_ERROR(ns_[0].Exec({"ip", "addr", "add", "10.1.0.9/24", "dev", "veth-a"}));
    for (netmon::ChangeDelta c; !c.CurrentState() || !c.CurrentState()->HasIP(MustParseAddr("10.1.0.9"));) {
      c = watch->Events().Recv();
    }
    const int64_t no_route = Counter("qvdial_changedelta_no_default_route");
    auto empty = std::make_shared<netmon::State>();
    marker->Publish(*netmon::NewChangeDelta(nullptr, empty, Duration(0), false));
    while (Counter("qvdial_changedelta_no_default_route") == no_route) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(Counter("qvdial_linkchange_closes"), closes);

    // Moving the default route closes both tracked connections, counted once.
    HV_RETURN_IF_ERROR(ns_[0].Exec({"ip", "route", "replace", "default", "via", "10.2.0.2", "dev", "veth-b"}));
    uint8_t b[1];
    EXPECT_FALSE(local->Read(b).ok());
    EXPECT_FALSE(remote->Read(b).ok());
    while (Counter("qvdial_linkchange_closes") == closes) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(Counter("qvdial_linkchange_closes"), closes + 1);
    EXPECT_TRUE(mesh->Write(std::string_view("still here\n")).ok());
    EXPECT_TRUE(udp->Write(std::string_view("udp stays\n")).ok());

    // The next system dial leaves by the new uplink.
    HV_ASSIGN_OR_RETURN(auto again, DialWhenUp(*d, "198.18.0.1:8000"));
    EXPECT_EQ(again->LocalAddr().ip.addr(), MustParseAddr("10.2.0.1"));

    d->Close();
    mon->Close();
    bus->Close();
    return Error();
  });
  EXPECT_FALSE(err) << err.Message();
}

}  // namespace
}  // namespace halvern::qvdial
