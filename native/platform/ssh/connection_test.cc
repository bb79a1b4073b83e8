// Our client against our server over loopback TCP, through the SSH
// transport and through the plaintext packet layer; the tests that speak
// frame by frame use the plaintext one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <unistd.h>
#include <vector>

#include "base/basetest/sanitizers.h"
#include "net/netio/server_test_util.h"
#include "net/netio/socket.h"
#include "platform/ssh/client.h"
#include "platform/ssh/handshake_test_util.h"
#include "platform/ssh/sshtest/plaintext.h"
#include "platform/ssh/transport.h"
#include "platform/ssh/sshtest/test_server.h"
#include "qvtime/fake_clock.h"
#include "runtime/task.h"

namespace halvern::ssh {
namespace {

using sshtest::TestServer;

std::string Text(ByteView b) { return std::string(b.begin(), b.end()); }
ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::shared_ptr<netio::Conn> DialRaw(const netip::AddrPort& addr) {
  Result<std::shared_ptr<netio::Conn>> c = netio::DialTCP(Background(), addr);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : nullptr;
}

std::unique_ptr<Client> Connect(const TestServer& srv, bool plaintext = true) {
  if (!plaintext) {
    Result<std::unique_ptr<Client>> c = Dial(Background(), srv.addr(), TestClientConfig());
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(*c) : nullptr;
  }
  Result<std::unique_ptr<PacketLayer>> packets = sshtest::PlaintextClientHandshake(DialRaw(srv.addr()));
  EXPECT_TRUE(packets.ok()) << packets.error().Message();
  if (!packets.ok()) return nullptr;
  Result<std::unique_ptr<Client>> c = Client::Start(std::move(*packets));
  EXPECT_TRUE(c.ok());
  return c.ok() ? std::move(*c) : nullptr;
}

std::string ReadAll(ClientSession& s, bool stderr_stream = false) {
  std::string out;
  uint8_t buf[64 * 1024];
  while (true) {
    Result<size_t> n = stderr_stream ? s.ReadStderr(buf) : s.Read(buf);
    if (!n.ok()) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Runs a command and returns its output and exit status.
std::pair<std::string, Result<uint32_t>> RunCommand(Client& c, const std::string& cmd) {
  Result<std::unique_ptr<ClientSession>> s = c.NewSession();
  if (!s.ok()) return {"", s.error()};
  if (Error err = (*s)->Start(cmd)) return {"", err};
  std::string out = ReadAll(**s);
  return {out, (*s)->Wait()};
}

// Polls until cond holds; the bound only guards against a hang.
template <typename F>
bool Eventually(F cond, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto start = std::chrono::steady_clock::now();
  while (!cond()) {
    if (std::chrono::steady_clock::now() - start > bound) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs a test over the transport (false) and over the plaintext layer (true).
class SshClientServerTest : public testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<TestServer> StartServer(ServerOptions opts = {}) {
    if (!GetParam()) opts.host_keys = TestHostKeys();
    Result<std::unique_ptr<TestServer>> srv = TestServer::Start(std::move(opts), GetParam());
    EXPECT_TRUE(srv.ok()) << srv.error().Message();
    return srv.ok() ? std::move(*srv) : nullptr;
  }
  std::unique_ptr<Client> ConnectTo(const TestServer& srv) { return Connect(srv, GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Layers, SshClientServerTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Plaintext" : "Transport"; });

TEST_P(SshClientServerTest, GlobalRequestAnswersWithTheHandlersRawBytes) {
  const std::string capability = R"({"v":1,"persistent":true})";
  ServerOptions opts;
  opts.global_requests["velmora-terminal-v1@velmora"] = [&](ByteView) {
    return std::optional<Bytes>(Bytes(capability.begin(), capability.end()));
  };
  auto srv = StartServer(std::move(opts));
  auto c = ConnectTo(*srv);
  ASSERT_TRUE(c);

  Result<GlobalReply> r = c->SendRequest("velmora-terminal-v1@velmora", true);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(Text(r->payload), capability);  // no length prefix
  for (const char* unknown : {"keepalive@openssh.com", "tcpip-forward"}) {
    r = c->SendRequest(unknown, true);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_FALSE(r->ok) << unknown;
  }
  // Without want_reply nothing comes back, and the next answer still pairs up.
  ASSERT_TRUE(c->SendRequest("keepalive@openssh.com", false).ok());
  r = c->SendRequest("velmora-terminal-v1@velmora", true);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->ok);
}

TEST_P(SshClientServerTest, ExitStatusTravelsUnsigned) {
  auto srv = StartServer();
  auto c = ConnectTo(*srv);
  ASSERT_TRUE(c);
  const std::pair<const char*, uint32_t> cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"exit -1", 4294967295u}};
  for (const auto& [cmd, want] : cases) {
    auto [out, status] = RunCommand(*c, cmd);
    ASSERT_TRUE(status.ok()) << cmd << ": " << status.error().Message();
    EXPECT_EQ(*status, want) << cmd;
  }
}

TEST_P(SshClientServerTest, EnvPtyAndStreams) {
  auto srv = StartServer();
  auto c = ConnectTo(*srv);
  ASSERT_TRUE(c);

  auto env = *c->NewSession();
  ASSERT_FALSE(env->Setenv("A", "1"));
  ASSERT_FALSE(env->Setenv("B", "2"));
  ASSERT_FALSE(env->Setenv("A", "3"));
  ASSERT_FALSE(env->Start("env"));
  EXPECT_EQ(ReadAll(*env), "A=1\nB=2\nA=3\n");
  EXPECT_EQ(*env->Wait(), 0u);
  // The requests that set a session up are refused once it runs.
  EXPECT_TRUE(env->Setenv("C", "4"));

  auto many = *c->NewSession();
  for (size_t i = 0; i < kMaxEnvPairs; ++i) ASSERT_FALSE(many->Setenv("V", std::to_string(i))) << i;
  EXPECT_TRUE(many->Setenv("ONE_TOO_MANY", "x"));

  auto pty = *c->NewSession();
  ASSERT_FALSE(pty->RequestPty(PtyRequest{
      .term = "xterm-256color",
      .size = {.cols = 80, .rows = 24, .width_px = 640, .height_px = 192},
      .modes = {{kTtyEcho, 1}, {kTtyEchoCtl, 0}, {kTtyOpIspeed, 14400}, {kTtyOpOspeed, 14400}}}));
  ASSERT_FALSE(pty->Start("pty"));
  EXPECT_EQ(ReadAll(*pty), "xterm-256color 80 24 53=1 60=0 128=14400 129=14400\n");
  EXPECT_EQ(*pty->Wait(), 0u);

  auto err = *c->NewSession();
  ASSERT_FALSE(err->Start("err to stderr"));
  EXPECT_EQ(ReadAll(*err, true), "to stderr\n");
  EXPECT_EQ(ReadAll(*err), "");

  auto shell = *c->NewSession();
  ASSERT_FALSE(shell->Shell());
  EXPECT_TRUE(shell->Start("echo twice"));  // one of shell, exec, subsystem
  ASSERT_FALSE(shell->Write(std::string_view("typed")));
  ASSERT_FALSE(shell->CloseWrite());
  EXPECT_EQ(ReadAll(*shell), "typed");
  EXPECT_EQ(*shell->Wait(), 0u);
}

TEST_P(SshClientServerTest, WindowChangesAndSignalsArriveInOrder) {
  auto srv = StartServer();
  auto c = ConnectTo(*srv);
  ASSERT_TRUE(c);
  auto s = *c->NewSession();
  ASSERT_FALSE(s->Start("sleep 600"));
  ASSERT_FALSE(s->WindowChange({.cols = 100, .rows = 30}));
  ASSERT_FALSE(s->Signal("INT"));
  ASSERT_FALSE(s->WindowChange({.cols = 120, .rows = 40}));
  ASSERT_FALSE(s->Signal("TERM"));
  ASSERT_TRUE(Eventually([&] { return srv->recorder().Signals().size() == 2 && srv->recorder().Windows().size() == 2; }));
  EXPECT_EQ(srv->recorder().Signals(), (std::vector<std::string>{"INT", "TERM"}));
  EXPECT_EQ(srv->recorder().Windows()[0], (WindowSize{.cols = 100, .rows = 30}));
  EXPECT_EQ(srv->recorder().Windows()[1], (WindowSize{.cols = 120, .rows = 40}));
  // Closing the channel ends the handler's context, and with it the sleep.
  ASSERT_FALSE(s->Close());
  EXPECT_FALSE(s->Wait().ok());  // closed by us, so no exit status
}

TEST_P(SshClientServerTest, EightSessionsEachEchoFourMiB) {
  auto srv = StartServer();
  auto c = ConnectTo(*srv);
  ASSERT_TRUE(c);
  constexpr size_t kSize = 4 << 20;
  constexpr int kSessions = 8;
  std::vector<std::string> got(kSessions);
  std::vector<Result<uint32_t>> status(kSessions);
  TaskGroup tasks;
  for (int i = 0; i < kSessions; ++i) {
    tasks.Go("echo", [&, i] {
      auto s = c->NewSession();
      if (!s.ok() || (*s)->Start("cat")) return;
      Bytes data(kSize);
      for (size_t k = 0; k < kSize; ++k) data[k] = static_cast<uint8_t>(k * 31 + i);
      Task writer = Go("echo-writer", [&] {
        (void)(*s)->Write(data);
        (void)(*s)->CloseWrite();
      });
      got[i] = ReadAll(**s);
      writer.Join();
      status[i] = (*s)->Wait();
      if (got[i] != Text(data)) got[i] = "mismatch";
    });
  }
  tasks.Wait();
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_EQ(got[i].size(), kSize) << i;
    ASSERT_TRUE(status[i].ok()) << i << ": " << status[i].error().Message();
    EXPECT_EQ(*status[i], 0u);
  }
}

TEST_P(SshClientServerTest, TenSessionsAtMost) {
  auto srv = StartServer();
  auto c = ConnectTo(*srv);
  ASSERT_TRUE(c);
  std::vector<std::unique_ptr<ClientSession>> open;
  for (int i = 0; i < kMaxSessionsPerConn; ++i) {
    auto s = c->NewSession();
    ASSERT_TRUE(s.ok()) << i << ": " << s.error().Message();
    open.push_back(std::move(*s));
  }
  auto over = c->NewSession();
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().Message().find("too many sessions"), std::string::npos) << over.error().Message();
  // The connection goes on: a freed slot serves again.
  ASSERT_FALSE(open.back()->Start("exit 3"));
  EXPECT_EQ(*open.back()->Wait(), 3u);
  open.pop_back();
  ASSERT_TRUE(Eventually([&] {
    auto s = c->NewSession();
    return s.ok();
  }));
}

TEST_P(SshClientServerTest, HandlerThatReadsNothingBuffersAtMostTheWindow) {
  std::atomic<Channel*> server_channel{nullptr};
  ServerOptions opts;
  opts.handler = [&](Session& s) {
    server_channel = &s.channel();
    s.context().Done().Recv();
    server_channel = nullptr;
    return 0;
  };
  auto srv = StartServer(std::move(opts));
  auto c = ConnectTo(*srv);
  ASSERT_TRUE(c);
  auto s = *c->NewSession();
  ASSERT_FALSE(s->Shell());
  ASSERT_TRUE(Eventually([&] { return server_channel.load() != nullptr; }));

  const Bytes hundred_mib(100 << 20, 'x');
  std::atomic<bool> write_done{false};
  Error write_err;
  Task writer = Go("flood", [&] {
    write_err = s->Write(hundred_mib);
    write_done = true;
  });
  ASSERT_TRUE(Eventually([&] { return server_channel.load()->Buffered() >= kChannelWindow - kChannelMaxPacket; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t buffered = server_channel.load()->Buffered();
  std::printf("buffered toward a handler that reads nothing: %zu bytes\n", buffered);
  EXPECT_LE(buffered, size_t{kChannelWindow} + kChannelMaxPacket);
  EXPECT_FALSE(write_done);  // the writer waits for a window that never opens

  ASSERT_FALSE(s->Close());
  writer.Join();
  EXPECT_TRUE(write_err);
}

TEST_P(SshClientServerTest, BlockedWritersOnManyChannelsFailWhenTheConnectionCloses) {
  auto srv = StartServer();
  auto c = ConnectTo(*srv);
  ASSERT_TRUE(c);
  constexpr int kSessions = 10;
  std::vector<std::unique_ptr<ClientSession>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    auto s = *c->NewSession();
    ASSERT_FALSE(s->Start("sleep 600"));  // never reads its input
    sessions.push_back(std::move(s));
  }
  std::atomic<int> failed{0};
  TaskGroup writers;
  const Bytes data(4 << 20, 'y');
  for (auto& s : sessions) {
    writers.Go("blocked-writer", [&, sp = s.get()] {
      if (sp->Write(data)) ++failed;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  c->Close();
  writers.Wait();
  EXPECT_EQ(failed.load(), kSessions);
  for (auto& s : sessions) EXPECT_FALSE(s->Wait().ok());
}

// Speaks to the server frame by frame: after the handshake, opens one
// session channel (ours is number 0) with the given window, then sends
// `bad` and expects a protocol-error DISCONNECT and the end of the stream,
// with nothing in between.
void ExpectDisconnect(const TestServer& srv, uint32_t window, const std::vector<Bytes>& bad) {
  auto conn = DialRaw(srv.addr());
  ASSERT_TRUE(conn);
  auto packets = sshtest::PlaintextPackets(conn);
  ASSERT_FALSE(packets->WritePacket(View("velmora")));
  ASSERT_TRUE(packets->ReadPacket().ok());
  ASSERT_FALSE(packets->WritePacket(
      ChannelOpenMsg{.type = "session", .sender = 0, .window = window, .max_packet = kChannelMaxPacket}.Encode()));
  Result<Bytes> confirm = packets->ReadPacket();
  ASSERT_TRUE(confirm.ok());
  ASSERT_EQ((*confirm)[0], kMsgChannelOpenConfirmation);
  for (const Bytes& m : bad) {
    if (Error err = conn->Write(sshtest::PlaintextFrame(m)).error()) break;  // the server may have hung up
  }
  // Read raw frames: the plaintext layer would turn DISCONNECT into an error.
  uint8_t len[4];
  ASSERT_FALSE(netio::ReadFull(*conn, len));
  Bytes msg(*Reader(len).Uint32());
  ASSERT_FALSE(netio::ReadFull(*conn, msg));
  ASSERT_EQ(msg[0], kMsgDisconnect);
  Reader r(ByteView(msg).subspan(1));
  EXPECT_EQ(*r.Uint32(), kDisconnectProtocolError);
  std::printf("disconnect: %s\n", r.Text()->c_str());
  uint8_t more;
  Result<size_t> n = conn->Read(std::span<uint8_t>(&more, 1));
  EXPECT_FALSE(n.ok());
}

TEST(SshConnectionTest, BrokenProtocolGetsADisconnectAndNothingElse) {
  auto srv = *TestServer::Start();
  const Bytes piece(kChannelMaxPacket, 'z');
  std::vector<Bytes> beyond_window;
  for (uint32_t sent = 0; sent < kChannelWindow; sent += kChannelMaxPacket) {
    beyond_window.push_back(ChannelDataMsg{.recipient = 0, .data = piece}.Encode());
  }
  beyond_window.push_back(ChannelDataMsg{.recipient = 0, .data = View("!")}.Encode());
  struct Case {
    const char* name;
    uint32_t window;
    std::vector<Bytes> bad;
  };
  const Case cases[] = {
      {"data beyond the window", kChannelWindow, beyond_window},
      {"window past 2^32-1", 1000,
       {ChannelSignalMsg{.msg = kMsgChannelWindowAdjust, .recipient = 0, .value = 0xffffffffu - 999}.Encode()}},
      {"unknown channel", kChannelWindow, {ChannelDataMsg{.recipient = 7, .data = View("hi")}.Encode()}},
      {"reply nobody asked for", kChannelWindow, {ChannelSignalMsg{.msg = kMsgChannelSuccess}.Encode()}},
      {"global reply nobody asked for", kChannelWindow, {Writer(kMsgRequestSuccess).bytes()}},
      {"truncated data", kChannelWindow, {Writer(kMsgChannelData).Uint32(0).Uint32(100).bytes()}},
      {"unexpected message", kChannelWindow, {Writer(kMsgKexInit).bytes()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectDisconnect(*srv, c.window, c.bad);
  }
  // A window that reaches 2^32-1 exactly is fine.
  auto conn = *sshtest::PlaintextClientHandshake(DialRaw(srv->addr()));
  ASSERT_FALSE(conn->WritePacket(ChannelOpenMsg{.type = "session", .window = 1000, .max_packet = 100}.Encode()));
  ASSERT_TRUE(conn->ReadPacket().ok());
  ASSERT_FALSE(conn->WritePacket(
      ChannelSignalMsg{.msg = kMsgChannelWindowAdjust, .recipient = 0, .value = 0xffffffffu - 1000}.Encode()));
  ASSERT_FALSE(conn->WritePacket(Writer(kMsgGlobalRequest).String("ping").Bool(true).bytes()));
  Result<Bytes> answer = conn->ReadPacket();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ((*answer)[0], kMsgRequestFailure);
}

TEST(SshConnectionTest, OnlySessionChannelsOpen) {
  auto srv = *TestServer::Start();
  auto conn = *sshtest::PlaintextClientHandshake(DialRaw(srv->addr()));
  for (const char* type : {"direct-tcpip", "x11", "forwarded-tcpip"}) {
    ASSERT_FALSE(conn->WritePacket(ChannelOpenMsg{.type = type, .sender = 5, .window = 100, .max_packet = 100}.Encode()));
    Result<Bytes> answer = conn->ReadPacket();
    ASSERT_TRUE(answer.ok());
    ASSERT_EQ((*answer)[0], kMsgChannelOpenFailure) << type;
    auto m = *ChannelOpenFailureMsg::Decode(ByteView(*answer).subspan(1));
    EXPECT_EQ(m.recipient, 5u);
    EXPECT_EQ(m.reason, kOpenUnknownChannelType);
  }
}

TEST(SshConnectionTest, ThirtyThirdUnauthenticatedConnectionIsClosedWhileThirtyTwoWait) {
  auto clock = qvtime::FakeClock::New();
  std::atomic<int> log_lines{0};
  ServerOptions opts;
  opts.clock = clock;
  opts.log = [&](std::string_view) { ++log_lines; };
  opts.max_per_source = 64;  // every connection comes from 127.0.0.1
  opts.max_unauthenticated_per_source = 64;
  auto srv = *TestServer::Start(std::move(opts));
  std::vector<std::shared_ptr<netio::Conn>> waiting;
  for (int i = 0; i < 32; ++i) waiting.push_back(DialRaw(srv->addr()));
  ASSERT_TRUE(Eventually([&] { return srv->server().Unauthenticated() == 32; }));

  auto refused = [&] {
    auto extra = DialRaw(srv->addr());
    uint8_t b;
    return !extra->Read(std::span<uint8_t>(&b, 1)).ok();  // closed at once, by EOF or reset
  };
  EXPECT_TRUE(refused());
  EXPECT_TRUE(refused());
  EXPECT_EQ(log_lines.load(), 1);  // one line a minute
  clock->Advance(std::chrono::seconds(61));
  EXPECT_TRUE(refused());
  EXPECT_EQ(log_lines.load(), 2);

  EXPECT_EQ(srv->server().Unauthenticated(), 32u);
  // The waiting ones are still open: one of them logs in and is served.
  Result<std::unique_ptr<PacketLayer>> p = sshtest::PlaintextClientHandshake(waiting[0]);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto c = *Client::Start(std::move(*p));
  auto [out, status] = RunCommand(*c, "echo still here");
  EXPECT_EQ(out, "still here\n");
}


// One host's connections past its cap are closed at once, while another
// host is still served; a closed one gives its slot back.
TEST(SshConnectionTest, ConnectionsPastASourcesCapAreClosedWhileAnotherSourceIsServed) {
  ServerOptions opts;
  opts.max_per_source = 4;
  auto srv = *TestServer::Start(std::move(opts));
  std::vector<std::shared_ptr<netio::Conn>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(netio::testing::DialTCPFrom("127.0.0.2", srv->addr()));
  ASSERT_TRUE(Eventually([&] { return srv->server().Unauthenticated() == 4; }));

  auto extra = netio::testing::DialTCPFrom("127.0.0.2", srv->addr());
  ASSERT_NE(extra, nullptr);
  EXPECT_TRUE(netio::testing::ClosedWithin(*extra, 10 * kSecond));

  Result<std::unique_ptr<PacketLayer>> other =
      sshtest::PlaintextClientHandshake(netio::testing::DialTCPFrom("127.0.0.3", srv->addr()));
  ASSERT_TRUE(other.ok()) << other.error().Message();
  auto c = *Client::Start(std::move(*other));
  EXPECT_EQ(RunCommand(*c, "echo other host").first, "other host\n");

  waiting[0]->Close();
  ASSERT_TRUE(Eventually([&] { return srv->server().Unauthenticated() == 3; }));
  Result<std::unique_ptr<PacketLayer>> again =
      sshtest::PlaintextClientHandshake(netio::testing::DialTCPFrom("127.0.0.2", srv->addr()));
  ASSERT_TRUE(again.ok()) << again.error().Message();
}

// A client that opens a channel instead of logging in is disconnected, and
// no session runs.
TEST(SshConnectionTest, ChannelMessageBeforeAuthenticationEndsTheConnection) {
  std::atomic<int> sessions{0};
  ServerOptions opts;
  opts.host_keys = TestHostKeys();
  opts.handler = [&](Session&) { return ++sessions, 0; };
  auto srv = *TestServer::Start(std::move(opts), false);
  ExchangeSide side{.role = Role::kClient,
                    .check_host_key = [](ByteView) { return Error(); },
                    .algorithms = DefaultAlgorithms(Role::kClient, true)};
  Transport t(DialRaw(srv->addr()), std::move(side), RekeyPolicy{}, nullptr);
  ASSERT_FALSE(t.Start());
  ASSERT_FALSE(t.WritePacket(Writer(kMsgServiceRequest).String(kServiceUserauth).bytes()));
  Result<Bytes> accept = t.ReadMessage();
  ASSERT_TRUE(accept.ok()) << accept.error().Message();
  ASSERT_EQ((*accept)[0], kMsgServiceAccept);
  ASSERT_FALSE(t.WritePacket(ChannelOpenMsg{.type = "session", .window = kChannelWindow, .max_packet = 100}.Encode()));
  Result<Bytes> next = t.ReadMessage();
  ASSERT_FALSE(next.ok()) << "got message " << static_cast<int>((*next)[0]);
  std::printf("before authentication: %s\n", next.error().Message().c_str());
  ASSERT_TRUE(Eventually([&] { return srv->server().Connections() == 0; }));
  EXPECT_EQ(sessions.load(), 0);
}

// The handshake has 30 seconds; once logged in, a connection has no idle
// time-out.
TEST(SshConnectionTest, IdleHandshakeEndsAtThirtySecondsIdleSessionsStay) {
  auto clock = qvtime::FakeClock::New();
  ServerOptions opts;
  opts.host_keys = TestHostKeys();
  opts.clock = clock;
  auto srv = *TestServer::Start(std::move(opts), false);
  ClientHandshakeConfig client_cfg = TestClientConfig();
  client_cfg.clock = clock;
  auto c = *Dial(Background(), srv->addr(), client_cfg);
  auto held = *c->NewSession();

  auto idle = DialRaw(srv->addr());
  ASSERT_TRUE(Eventually([&] { return srv->server().Unauthenticated() == 1 && clock->PendingTimers() >= 1; }));
  uint8_t buf[256];
  ASSERT_TRUE(idle->Read(buf).ok());  // the server's version line
  clock->Advance(std::chrono::seconds(29));
  EXPECT_EQ(srv->server().Unauthenticated(), 1u);
  clock->Advance(std::chrono::seconds(1));
  Result<size_t> n = idle->Read(buf);
  while (n.ok()) n = idle->Read(buf);  // whatever was sent before the end
  ASSERT_TRUE(Eventually([&] { return srv->server().Unauthenticated() == 0; }));

  clock->Advance(std::chrono::hours(3));
  auto [out, status] = RunCommand(*c, "echo awake");
  EXPECT_EQ(out, "awake\n");
  ASSERT_TRUE(status.ok()) << status.error().Message();
}

}  // namespace
}  // namespace halvern::ssh

namespace halvern::ssh {
namespace {

// What the judge learnt reaches the connection's sessions; a refusal fails
// the login.
TEST(SshConnectionTest, AdmitKeepsItsValuesWithTheConnection) {
  static const int kKey = 0;
  ServerOptions opts;
  opts.host_keys = TestHostKeys();
  opts.admit = [](const netio::Addr& remote, const std::string& user) -> Result<Context> {
    if (user != "velmora") return Error::New("stranger");
    return WithValue(Background(), &kKey, std::string("seen " + remote.ip.addr().String()));
  };
  opts.handler = [](Session& s) {
    const std::any* v = s.context().Value(&kKey);
    (void)s.Write(v ? std::any_cast<std::string>(*v) : std::string("none"));
    return 0;
  };
  auto srv = *TestServer::Start(std::move(opts), false);
  auto c = *Dial(Background(), srv->addr(), TestClientConfig());
  auto [out, status] = RunCommand(*c, "who");
  EXPECT_EQ(out, "seen 127.0.0.1");
  ClientHandshakeConfig stranger = TestClientConfig();
  stranger.user = "someone";
  EXPECT_FALSE(Dial(Background(), srv->addr(), stranger).ok());
}

}  // namespace
}  // namespace halvern::ssh

namespace halvern::ssh {
namespace {

// A connection is closed once it has held no channel for a minute, from
// its start or from its last channel's close; one that holds a channel is
// never cut, however quiet.
TEST(SshConnectionTest, ConnectionWithoutAChannelIsClosedAfterAMinute) {
  auto clock = qvtime::FakeClock::New();
  ServerOptions opts;
  opts.clock = clock;
  auto srv = *TestServer::Start(std::move(opts));
  auto bare = Connect(*srv);
  auto used = Connect(*srv);
  EXPECT_EQ(RunCommand(*used, "echo once").first, "once\n");
  auto holding = Connect(*srv);
  auto held = *holding->NewSession();
  ASSERT_TRUE(Eventually([&] { return clock->PendingTimers() == 2; }));  // the holding one stopped its count

  clock->Advance(std::chrono::seconds(59));
  EXPECT_EQ(srv->server().Connections(), 3u);
  clock->Advance(std::chrono::seconds(2));
  EXPECT_TRUE(Eventually([&] { return srv->server().Connections() == 1; }));
  EXPECT_FALSE(bare->NewSession().ok());
  ASSERT_FALSE(held->Start("echo still"));
  EXPECT_EQ(ReadAll(*held), "still\n");
}

// What a caller makes the server hold before a session starts is refused
// past the channel's budget; the session still runs with what was taken.
TEST(SshConnectionTest, EnvironmentPastTheChannelBudgetIsRefused) {
  auto srv = *TestServer::Start(ServerOptions{});
  auto c = Connect(*srv);
  auto s = *c->NewSession();
  const std::string big(kMaxChannelHeld / 2, 'x');
  EXPECT_FALSE(s->Setenv("A", big));
  EXPECT_TRUE(s->Setenv("B", big));
  EXPECT_FALSE(s->Setenv("C", "small"));
  EXPECT_TRUE(s->RequestPty(PtyRequest{.term = big, .size = {}, .modes = {}}));
  ASSERT_FALSE(s->Start("env"));
  const std::string out = ReadAll(*s);
  EXPECT_NE(out.find("A="), std::string::npos);
  EXPECT_EQ(out.find("B="), std::string::npos);
  EXPECT_NE(out.find("C=small"), std::string::npos);
}

// The budgets bound what a hostile caller holds: env floods on every
// channel are refused at the channel's budget, and unread data on channels
// that never start ends the connections once their node's budget is spent;
// an honest connection is served throughout, and the test process's memory
// grows by no more than the budgets.
TEST(SshConnectionTest, HostileFloodsStopAtTheirBudgets) {
  auto srv = *TestServer::Start(ServerOptions{.max_connections = 128, .max_per_source = 128});
  const long page = ::sysconf(_SC_PAGESIZE);
  auto rss = [page] {
    long size = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f != nullptr) {
      (void)std::fscanf(f, "%ld %ld", &size, &resident);
      std::fclose(f);
    }
    return static_cast<size_t>(resident) * static_cast<size_t>(page);
  };
  const size_t before = rss();

  std::vector<std::unique_ptr<Client>> hostile;
  std::vector<std::unique_ptr<ClientSession>> channels;
  const std::string value(250 * 1024, 'e');
  size_t env_accepted = 0, env_refused = 0;
  for (int i = 0; i < 4; ++i) {
    hostile.push_back(Connect(*srv));
    for (int k = 0; k < kMaxSessionsPerConn; ++k) {
      auto s = hostile.back()->NewSession();
      ASSERT_TRUE(s.ok()) << s.error().Message();
      for (int e = 0; e < 4; ++e) (*s)->Setenv("E" + std::to_string(e), value) ? ++env_refused : ++env_accepted;
      channels.push_back(std::move(*s));
    }
  }
  EXPECT_EQ(env_accepted, 0u);
  EXPECT_EQ(env_refused, 4u * kMaxSessionsPerConn * 4);

  // Every channel filled with data no session reads.
  const Bytes window(kChannelWindow, 0x5a);
  std::atomic<int> ended{0};
  {
    TaskGroup g;
    for (int i = 0; i < 8; ++i) {
      hostile.push_back(Connect(*srv));
      Client* c = hostile.back().get();
      g.Go("ssh-flooder", [c, &window, &ended] {
        std::vector<std::unique_ptr<ClientSession>> mine;
        for (int k = 0; k < kMaxSessionsPerConn; ++k) {
          auto s = c->NewSession();
          if (!s.ok()) break;
          if ((*s)->Write(window)) break;
          mine.push_back(std::move(*s));
        }
        if (c->Wait()) ++ended;
      });
    }
    // 8 connections of 10 full windows are more than their node holds.
    ASSERT_TRUE(Eventually([&] { return ended.load() >= 1; }));
    auto honest = Connect(*srv);
    EXPECT_EQ(RunCommand(*honest, "echo honest").first, "honest\n");
    const size_t grown = rss() > before ? rss() - before : 0;
    std::printf("resident memory %zu MiB above the baseline with %zu hostile connections (budget %zu MiB)\n",
                grown >> 20, hostile.size(), kMaxProcessHeld >> 20);
#if !HALVERN_SANITIZED
    // Sanitizers keep shadow memory and freed blocks: the bound holds in
    // plain builds only.
    EXPECT_LT(grown, kMaxProcessHeld + (64u << 20));
#endif
    for (auto& c : hostile) c->Close();
  }
  EXPECT_TRUE(Eventually([] { return ProcessByteBudget()->held() == 0; }));
}

// A peer that never answers the server's re-key but sends on has what it
// sends held up to its budgets: a connection's, and one for all of its
// node's connections, so that a second connection of the node is refused
// at its first held message and the process keeps room for others. Past
// the budget a connection ends and gives back what it held; another node
// is served throughout, and re-keys as it should.
TEST(SshConnectionTest, DataHeldDuringAReKeyStopsAtItsBudgets) {
  auto clock = qvtime::FakeClock::New();
  constexpr Duration kRekeyInterval = std::chrono::seconds(10);
  ServerOptions opts;
  opts.host_keys = TestHostKeys();
  opts.clock = clock;
  opts.rekey.interval = kRekeyInterval;
  auto srv = *TestServer::Start(std::move(opts), false);
  // It never reads, so it never sees the server's KEXINIT.
  auto mute = [&] {
    Result<std::unique_ptr<PacketLayer>> p =
        ClientHandshake(netio::testing::DialTCPFrom("127.0.0.2", srv->addr()), TestClientConfig());
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? std::move(*p) : nullptr;
  };
  auto first = mute(), second = mute();
  ASSERT_TRUE(first && second);
  const Bytes request =
      Writer(kMsgGlobalRequest).String("flood@velmora").Bool(false).String(std::string(32 * 1024, 'h')).bytes();
  const size_t fits = kMaxConnectionHeld / request.size();
  auto held = [] { return ProcessByteBudget()->held(); };

  clock->Advance(kRekeyInterval);
  // The next packet of each starts the server's re-key: all after it is held.
  for (PacketLayer* c : {first.get(), second.get()}) ASSERT_FALSE(c->WritePacket(Writer(kMsgIgnore).String("").bytes()));
  for (size_t i = 0; i < fits; ++i) ASSERT_FALSE(first->WritePacket(request));
  ASSERT_TRUE(Eventually([&] { return held() == fits * request.size(); })) << held();
  EXPECT_EQ(srv->server().Connections(), 2u);
  ASSERT_FALSE(second->WritePacket(request));
  ASSERT_TRUE(Eventually([&] { return srv->server().Connections() == 1; }));
  EXPECT_EQ(held(), fits * request.size());

  auto honest = *NewClient(netio::testing::DialTCPFrom("127.0.0.3", srv->addr()), TestClientConfig());
  clock->Advance(kRekeyInterval);
  auto s = *honest->NewSession();
  ASSERT_FALSE(s->Start("cat"));
  const std::string input(1 << 20, 'i');
  ASSERT_FALSE(s->Write(input));
  ASSERT_FALSE(s->CloseWrite());
  EXPECT_EQ(ReadAll(*s), input);

  ASSERT_FALSE(first->WritePacket(request));
  EXPECT_TRUE(Eventually([&] { return srv->server().Connections() == 1 && held() == 0; }));
  EXPECT_EQ(RunCommand(*honest, "echo still served").first, "still served\n");
}

}  // namespace
}  // namespace halvern::ssh
