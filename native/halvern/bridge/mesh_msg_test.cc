// The message server and sender on a fake engine: the switch, the inbox,
// who may leave messages, and the limits on lines and connections.
#include "halvern/bridge/mesh_msg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/mesh_exec_test_util.h"
#include "net/connlimit/limits.h"
#include "net/netio/socket.h"

namespace halvern::bridgetest {
namespace {

constexpr const char* kMsgRunning = R"({"ok":true,"running":true,"port":41642})";
constexpr const char* kMsgStopped = R"({"ok":true,"running":false})";

// A bridge whose engine runs (which starts the message server) and whose
// WhoIs knows 127.0.0.1 as one node.
struct MeshMsgFixture {
  MeshMsgFixture() {
    srv = f.UpAndRunning();
    srv->Api([](FakeApi& a) { a.whois["127.0.0.1"] = MeshExecPeer("nodeA"); });
  }
  std::string Addr() { return srv->MeshListenAddr(bridge::kMeshMsgPort); }
  std::string Send(const std::string& payload) { return f.b->MeshMsgSend(Addr(), payload, 0); }
  nlohmann::json Drain() { return nlohmann::json::parse(f.b->MeshMsgDrain()); }

  BridgeFixture f;
  std::shared_ptr<FakeMeshServer> srv;
};

// What socat, bound to `from`, reads back after writing `line`.
std::string SocatSend(const std::string& addr, const std::string& from, const std::string& line) {
  const std::string cmd =
      "printf '" + line + "' | socat -t 5 - TCP:" + addr + ",bind=" + from + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[64];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(MeshMsg, RunningStartsItAndTheSwitchKeepsOneServer) {
  MeshMsgFixture m;
  EXPECT_EQ(m.f.b->MeshMsgStatus(), kMsgRunning);
  const std::string addr = m.Addr();
  ASSERT_FALSE(addr.empty());
  EXPECT_EQ(m.f.b->EnableMeshMsg(true), kMsgRunning);
  EXPECT_EQ(m.Addr(), addr);
  EXPECT_EQ(m.f.b->EnableMeshMsg(false), kMsgStopped);
  EXPECT_EQ(m.f.b->MeshMsgStatus(), kMsgStopped);
  EXPECT_EQ(m.Addr(), "");
  EXPECT_EQ(m.f.b->EnableMeshMsg(true), kMsgRunning);
  EXPECT_EQ(m.Send("kept?").rfind(R"({"ok":true)", 0), 0u);
  EXPECT_FALSE(m.f.b->Down());
  EXPECT_EQ(m.f.b->MeshMsgStatus(), kMsgStopped);
  EXPECT_EQ(m.f.b->MeshMsgDrain(), "[]");  // stopping empties the inbox
  EXPECT_EQ(m.f.b->EnableMeshMsg(true),
            R"({"ok":false,"running":false,"error":"tunnel not running — connect first"})");
  EXPECT_EQ(m.f.b->MeshMsgSend("h", "x", 0), R"({"ok":false,"error":"tunnel not running"})");
}

TEST(MeshMsg, ReceivedLineReachesTheDrainOnce) {
  MeshMsgFixture m;
  const size_t docs = m.f.listener->Docs().size();
  EXPECT_EQ(SocatSend(m.Addr(), "127.0.0.1", "  hello\\n"), "\x06");
  const nlohmann::json items = m.Drain();
  ASSERT_EQ(items.size(), 1u) << items.dump();
  EXPECT_EQ(items[0]["payload"], "hello");
  EXPECT_EQ(items[0]["fromId"], "nodeA");
  EXPECT_EQ(items[0]["fromName"], "laptop.example.corv.net");
  const std::string at = items[0]["recvAt"];
  EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << at;
  EXPECT_EQ(items[0].size(), 4u);
  EXPECT_EQ(m.f.b->MeshMsgDrain(), "[]");
  EXPECT_GT(m.f.listener->Docs().size(), docs);  // prompts the host to drain

  // Our sender, and what the receiver cuts.
  EXPECT_TRUE(std::regex_match(m.Send("a\nb"), std::regex(R"(\{"ok":true(,"durationMs":\d+)?\})")));
  EXPECT_EQ(m.Drain()[0]["payload"], "a");
}

TEST(MeshMsg, LinesThatAreNotStored) {
  MeshMsgFixture m;
  EXPECT_EQ(m.Send("   "), R"({"ok":false,"error":"ack: EOF"})");
  EXPECT_EQ(m.Send(""), R"({"ok":false,"error":"ack: EOF"})");
  // The line feed stays unread, so the close may reach the sender as a reset.
  EXPECT_EQ(m.Send(std::string(bridge::kMeshMsgLineLimit, 'x')).rfind(R"({"ok":false,"error":"ack: )", 0), 0u);
  EXPECT_EQ(m.f.b->MeshMsgDrain(), "[]");
  EXPECT_EQ(m.Send(std::string(bridge::kMeshMsgLineLimit - 1, 'x')).rfind(R"({"ok":true)", 0), 0u);
  EXPECT_EQ(m.Drain()[0]["payload"].get<std::string>().size(), bridge::kMeshMsgLineLimit - 1);
  EXPECT_EQ(SocatSend(m.Addr(), "127.0.0.1", "no line feed"), "");
  EXPECT_EQ(m.f.b->MeshMsgDrain(), "[]");
}

TEST(MeshMsg, InboxKeepsTheNewest200) {
  MeshMsgFixture m;
  for (int i = 1; i <= 201; ++i) ASSERT_EQ(m.Send(Sprintf("m%d", i)).rfind(R"({"ok":true)", 0), 0u) << i;
  const nlohmann::json items = m.Drain();
  ASSERT_EQ(items.size(), 200u);
  EXPECT_EQ(items.front()["payload"], "m2");
  EXPECT_EQ(items.back()["payload"], "m201");
}

TEST(MeshMsg, StrangersAreClosedUnread) {
  MeshMsgFixture m;
  EXPECT_EQ(SocatSend(m.Addr(), "127.0.0.2", "hello\\n"), "");
  m.srv->Api([](FakeApi& a) { a.whois_err = Error::New("local API down"); });
  EXPECT_EQ(m.Send("hello").rfind(R"({"ok":false,"error":"ack: )", 0), 0u);
  EXPECT_EQ(m.f.b->MeshMsgDrain(), "[]");
  EXPECT_TRUE(WaitUntil([&] {
    const std::string log = m.f.BackendLog();
    return log.find("mesh-msg: WhoIs failed for 127.0.0.2:") != std::string::npos &&
           log.find("local API down") != std::string::npos;
  })) << m.f.BackendLog();
}

TEST(MeshMsg, SendAddresses) {
  MeshMsgFixture m;
  struct Case {
    std::string host, dialed;
  } cases[] = {
      {"laptop", "tcp laptop:41642"},
      {"laptop.example.corv.net", "tcp laptop.example.corv.net:41642"},
      {"laptop:9", "tcp laptop:9"},
      {"[fd7a:115c:a1e0::1]:9", "tcp [fd7a:115c:a1e0::1]:9"},
  };
  for (const Case& c : cases) {
    const std::string doc = m.f.b->MeshMsgSend(c.host, "x", 200);
    EXPECT_EQ(doc.rfind(R"({"ok":false,"error":"dial: )", 0), 0u) << doc;
    EXPECT_EQ(m.srv->Dials().back(), c.dialed);
  }
}

// Every test connection comes from one address, so the cap it meets is the
// per-source one.
TEST(MeshMsg, ConnectionsBeyondTheCapAreClosedAtOnce) {
  MeshMsgFixture m;
  const netip::AddrPort addr = netip::MustParseAddrPort(m.Addr());
  std::vector<std::shared_ptr<netio::Conn>> idle;
  for (int i = 0; i < static_cast<int>(connlimit::kMeshMsg.max_per_source); ++i) {
    Result<std::shared_ptr<netio::Conn>> c = netio::DialTCP(Background(), addr);
    ASSERT_TRUE(c.ok());
    idle.push_back(*c);
  }
  // Each idle one waits in its read; one more is closed without a word.
  Result<std::shared_ptr<netio::Conn>> extra = netio::DialTCP(Background(), addr);
  ASSERT_TRUE(extra.ok());
  (void)(*extra)->SetReadDeadline(Time::Now().Add(std::chrono::seconds(15)));
  uint8_t b = 0;
  Result<size_t> r = (*extra)->Read(std::span<uint8_t>(&b, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), netio::ErrEOF()) || r.error().Message().find("reset") != std::string::npos)
      << r.error().Message();
  for (auto& c : idle) (void)c->Close();
  EXPECT_TRUE(WaitUntil([&] { return m.Send("after").rfind(R"({"ok":true)", 0) == 0; }));
}

TEST(MeshMsg, FailingAcceptsAreRetriedAndTheServerRunsOn) {
  BrokenStackFixture broken;
  BridgeFixture& f = broken.f;
  EXPECT_EQ(f.b->EnableMeshMsg(true), kMsgRunning);
  EXPECT_TRUE(WaitUntil([&] {
    return f.BackendLog().find("mesh-msg: accept failed: stack gone; retrying") != std::string::npos;
  }));
  EXPECT_EQ(f.b->MeshMsgStatus(), kMsgRunning);
  EXPECT_EQ(f.b->EnableMeshMsg(false), kMsgStopped);
}

}  // namespace
}  // namespace halvern::bridgetest
