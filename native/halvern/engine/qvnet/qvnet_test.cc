// The embeddable server against the coordination server in-process: start
// errors, Up, Close, the listener registry and flow lookups, and dialing.
#include "qvnet/qvnet.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/sprintf.h"
#include "devnet/control/c2n_echo.h"
#include "devnet/control/client_test_util.h"
#include "devnet/zuzu/zuzutest/zuzutest.h"
#include "feature/feature.h"
#include "feature/oauthkey/oauthkey.h"
#include "gtest/gtest.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/store/mem/mem.h"
#include "net/memnet/conn.h"
#include "net/netio/socket.h"
#include "net/qvtun/fake_tun.h"
#include "runtime/callback_pool.h"
#include "runtime/task.h"

namespace halvern::qvnet {
namespace {

namespace fs = std::filesystem;

// Guards against hangs only.
constexpr auto kQvnetWait = std::chrono::seconds(30);

// Every line a log function received.
class LineLog {
 public:
  logger::Logf Logf() {
    return logger::FromLines([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  int Count(std::string_view needle) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  bool WaitFor(std::string_view needle) {
    const auto deadline = std::chrono::steady_clock::now() + kQvnetWait;
    while (Count(needle) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Live tasks other than the shared timer pool's workers: how many of those
// stay depends on how often the fixture's servers' timers overlap.
int64_t NodeTasks() { return LiveTasks() - static_cast<int64_t>(TimerCallbackPool().Workers()); }

// Waits until the node task count is back at (or below) want.
bool TasksBackTo(int64_t want) {
  const auto start = std::chrono::steady_clock::now();
  while (NodeTasks() > want) {
    if (std::chrono::steady_clock::now() > start + kQvnetWait) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("tasks back to %lld after %lld ms of the %lld s bound\n", static_cast<long long>(want),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                      .count()),
              static_cast<long long>(kQvnetWait.count()));
  return true;
}

// Waits until the local API reports the backend state `want`.
bool WaitBackendState(Server& s, std::string_view want) {
  Result<local::Client*> lc = s.LocalClient();
  if (!lc.ok()) return false;
  const auto deadline = std::chrono::steady_clock::now() + kQvnetWait;
  for (;;) {
    Result<ipnstate::Status> st = (*lc)->Status(Background());
    if (st.ok() && st->BackendState == want) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class QvnetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/qvnet-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/control");
    Result<std::unique_ptr<devzuzu::TestRelay>> relay = devzuzu::TestRelay::Start("127.0.0.1");
    ASSERT_TRUE(relay.ok()) << relay.error().Message();
    relay_ = std::move(*relay);
    devcontrol::ServerOptions so;
    so.zuzu_map = *devzuzu::TestMap({devzuzu::TestRegion(*relay_)});
    Result<devcontrol::LoopbackServer> ctl = devcontrol::LoopbackServer::Start(dir_ + "/control", std::move(so));
    ASSERT_TRUE(ctl.ok()) << ctl.error().Message();
    ctl_ = std::move(*ctl);
  }
  void TearDown() override {
    ctl_.Stop();
    relay_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string NodeDir(const std::string& name) { return dir_ + "/" + name; }
  std::string Key(bool ephemeral = false) {
    Result<devcontrol::NewAuthKey> k =
        ctl_.server->CreateAuthKey("alice@devnet", {.Ephemeral = ephemeral, .Preauthorized = true});
    EXPECT_TRUE(k.ok());
    return k.ok() ? k->Key : "";
  }
  // A server for node `name` logging into `user_log` and `engine_log`.
  std::unique_ptr<Server> NewNode(const std::string& name, LineLog& user_log, LineLog& engine_log) {
    auto s = std::make_unique<Server>();
    s->Dir = NodeDir(name);
    s->ControlURL = ctl_.url;
    s->DisableLogtail = true;
    s->Hostname = name;
    s->extra_root_cas = relay_->tls.ca_pem;
    s->UserLogf = user_log.Logf();
    s->Logf = engine_log.Logf();
    return s;
  }
  // The live task count once process-wide pools exist (a first server
  // started and closed).
  int64_t Baseline() {
    static std::once_flag once;
    std::call_once(once, [this] {
      LineLog u, e;
      auto s = NewNode("warm", u, e);
      s->AuthKey = Key();
      EXPECT_FALSE(s->Start());
      EXPECT_TRUE(WaitBackendState(*s, "Starting"));
      EXPECT_FALSE(s->Close());
    });
    return NodeTasks();
  }
  Context Timeout(Duration d = kQvnetWait) {
    auto [ctx, cancel] = WithTimeout(Background(), d);
    cancels_.push_back(cancel);
    return ctx;
  }

  std::string dir_;
  devcontrol::LoopbackServer ctl_;
  std::unique_ptr<devzuzu::TestRelay> relay_;
  std::vector<CancelFunc> cancels_;
};

TEST_F(QvnetTest, StartFailuresLeaveNothingBehind) {
  const int64_t baseline = Baseline();

  {  // a memory store without Ephemeral: nothing created at all
    Server s;
    s.Dir = NodeDir("mem");
    s.Store = std::make_shared<ipn::store::mem::Store>();
    Error err = s.Start();
    EXPECT_EQ(err.Message(), "qvnet: in-memory store is only supported for Ephemeral nodes");
    EXPECT_FALSE(fs::exists(s.Dir));
    // At most: a task of the warm-up server may still have been ending when
    // the baseline was counted.
    EXPECT_LE(NodeTasks(), baseline);
    EXPECT_EQ(s.Start(), err) << "a failed start is not retried";
  }
  {  // Dir is a regular file
    Server s;
    s.Dir = NodeDir("file");
    std::ofstream(s.Dir) << "x";
    EXPECT_EQ(s.Start().Message(), Sprintf("qvnet: %s is not a directory", s.Dir));
  }
  {  // the router factory fails after logging, monitor and dialer exist
    LineLog u, e;
    auto s = NewNode("router", u, e);
    s->DisableLogtail = false;
    s->NewRouter = [](auto&&...) -> Result<std::shared_ptr<router::Router>> { return Error::New("boom"); };
    EXPECT_EQ(s->Start().Message(), "qvnet: NewRouter: boom");
    EXPECT_TRUE(TasksBackTo(baseline)) << NodeTasks() << " vs " << baseline;
  }
  {  // the auth-key hook fails after engine, stack and backend exist
    // The oauthkey feature's resolver steps aside for this case.
    const bool oauth = feature::HookResolveAuthKey.GetOk().second;
    feature::HookResolveAuthKey.RemoveSetBy("oauthkey");
    feature::HookResolveAuthKey.Set(
        [](const Context&, const std::string& k, const std::vector<std::string>&) -> Result<std::string> {
          return Errorf("refusing %d bytes", k.size());
        },
        "qvnettest");
    LineLog u, e;
    auto s = NewNode("hook", u, e);
    s->AuthKey = "secret-key-not-to-log";
    EXPECT_EQ(s->Start().Message(), "qvnet: error resolving auth key: refusing 21 bytes");
    feature::HookResolveAuthKey.RemoveSetBy("qvnettest");
    if (oauth) feature::HookResolveAuthKey.Set(oauthkey::resolveAuthKey, "oauthkey");
    EXPECT_TRUE(TasksBackTo(baseline)) << NodeTasks() << " vs " << baseline;
    for (const auto& l : u.Lines()) EXPECT_EQ(l.find("secret-key-not-to-log"), std::string::npos) << l;
    for (const auto& l : e.Lines()) EXPECT_EQ(l.find("secret-key-not-to-log"), std::string::npos) << l;
  }
}

TEST_F(QvnetTest, DirectoriesAndLogFiles) {
  const std::string conf = dir_ + "/xdg";
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", conf.c_str(), 1), 0);
  LineLog u, e;
  auto s = NewNode("dirs", u, e);
  s->Dir.clear();
  ASSERT_FALSE(s->Start());
  unsetenv("XDG_CONFIG_HOME");
  const std::string root = conf + "/qvnet-qvnet_tests";
  struct stat st {};
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((root + "/corvaned.log.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(root + "/corvaned.log1.txt"));
  EXPECT_TRUE(fs::exists(root + "/corvaned.state"));
  EXPECT_EQ(u.Count("qvnet running state path " + root + "/corvaned.state"), 1);

  // The device web client is handed the server's own local API client.
  Result<local::Client*> lc = s->LocalClient();
  ASSERT_TRUE(lc.ok());
  ASSERT_TRUE(s->backend_for_test());
  EXPECT_EQ(s->backend_for_test()->WebClientLocalClient().get(), *lc);

  EXPECT_FALSE(s->Close());
  EXPECT_EQ(s->Close().Message(), "qvnet: use of closed network connection");
  EXPECT_FALSE(s->Start()) << "the stored result";
  Server never;
  EXPECT_FALSE(never.Close());
  EXPECT_EQ(never.Start().Message(), "qvnet: use of closed network connection") << "no start after Close";
}

TEST_F(QvnetTest, StoredNodeLoginAndStoppedDial) {
  const int64_t before = Baseline();
  const std::string key = Key();
  LineLog u, e;
  {
    auto s = NewNode("a", u, e);
    s->AuthKey = key;
    ASSERT_FALSE(s->Start());
    ASSERT_TRUE(WaitBackendState(*s, "Starting")) << "registered and mapped";
    EXPECT_TRUE(u.WaitFor("AuthLoop: state is Starting; done"));
    auto [v4, v6] = s->CorvaneIPs();
    EXPECT_TRUE(v4.Is4());
    EXPECT_TRUE(v6.Is6());

    // Stopped: dialing fails at once.
    Result<local::Client*> lc = s->LocalClient();
    ASSERT_TRUE(lc.ok());
    ipn::Options stop;
    ipn::Prefs p = ipn::NewPrefs();
    p.WantRunning = false;
    p.ControlURL = ctl_.url;
    stop.UpdatePrefs = p;
    ASSERT_FALSE((*lc)->Start(Timeout(), stop));
    ASSERT_TRUE(WaitBackendState(*s, "Stopped"));
    for (auto dial : {&Server::Dial, &Server::DialNetstack}) {
      Result<std::shared_ptr<netio::Conn>> c = ((*s).*dial)(Background(), "tcp", "100.64.0.9:80");
      ASSERT_FALSE(c.ok());
      EXPECT_EQ(c.error().Message(), "qvnet: backend in state Stopped");
    }
    EXPECT_FALSE(s->Close());
  }
  {  // logged in already: no interactive login without a key
    LineLog u2, e2;
    auto s = NewNode("a", u2, e2);
    ASSERT_FALSE(s->Start());
    EXPECT_EQ(u2.Count("running StartLoginInteractive"), 0);
    EXPECT_FALSE(s->Close());
  }

  {  // ... unless the embedder forces it
    LineLog u3, e3;
    auto s = NewNode("a", u3, e3);
    s->force_login = true;
    ASSERT_FALSE(s->Start());
    EXPECT_EQ(u3.Count("; running StartLoginInteractive..."), 1);
    EXPECT_FALSE(s->Close());
  }
  for (const auto& l : u.Lines()) EXPECT_EQ(l.find(key), std::string::npos) << l;
  for (const auto& l : e.Lines()) EXPECT_EQ(l.find(key), std::string::npos) << l;
  EXPECT_TRUE(TasksBackTo(before)) << NodeTasks() << " vs " << before;
}

TEST_F(QvnetTest, UpTwiceListenPacketAndDialTexts) {
  const int64_t before = Baseline();
  const std::string key = Key();
  LineLog u, e;
  auto s = NewNode("a", u, e);
  s->AuthKey = key;
  Result<ipnstate::Status> st = s->Up(Timeout());
  ASSERT_TRUE(st.ok()) << st.error().Message();
  ASSERT_TRUE(st->CorvaneIPs && !st->CorvaneIPs->empty());
  auto [v4, v6] = s->CorvaneIPs();
  EXPECT_EQ((*st->CorvaneIPs)[0], v4);
  Result<ipnstate::Status> again = s->Up(Timeout());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(e.Count("[POST] /localapi/v0/serve-config"), 1);
  // The loop ends at the first state past login, which may come before
  // Running.
  EXPECT_TRUE(u.WaitFor("AuthLoop: state is "));
  EXPECT_EQ(u.Count("AuthLoop: state is Running; done") + u.Count("AuthLoop: state is Starting; done"), 1);

  // ListenPacket on the own address with port 0 registers the chosen port.
  Result<std::shared_ptr<netio::PacketConn>> pc = s->ListenPacket("udp", v4.String() + ":0");
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  const uint16_t port = static_cast<udpPacketConn&>(**pc).LocalAddr().ip.port();
  EXPECT_NE(port, 0);
  Result<std::shared_ptr<netio::PacketConn>> dup = s->ListenPacket("udp4", Sprintf("%s:%d", v4.String(), port));
  ASSERT_FALSE(dup.ok());
  // The stack refuses the second bind before the registry is asked.
  EXPECT_TRUE(dup.error().Message().starts_with(Sprintf("netstack: Bind(%s:%d): ", v4.String(), port)))
      << dup.error().Message();
  EXPECT_FALSE((*pc)->Close());

  // DialNetstack's own refusals, once the backend runs.
  Result<std::shared_ptr<netio::Conn>> c = s->DialNetstack(Timeout(), "udp", "100.64.0.9:53");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "DialNetstack: unsupported network \"udp\"");
  c = s->DialNetstack(Timeout(), "tcp", "peer.example:80");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Message().starts_with("DialNetstack: addr must be IP:port: ")) << c.error().Message();
  EXPECT_FALSE(s->Close());
  for (const auto& l : u.Lines()) EXPECT_EQ(l.find(key), std::string::npos) << l;
  for (const auto& l : e.Lines()) EXPECT_EQ(l.find(key), std::string::npos) << l;
  EXPECT_TRUE(TasksBackTo(before)) << NodeTasks() << " vs " << before;
}

// The local API over a running backend registered at the in-process
// coordination server: status, a prefs edit, a watch's initial state and
// who is behind the node's own address.
TEST_F(QvnetTest, LocalAPIOverARunningBackend) {
  LineLog u, e;
  auto s = NewNode("api", u, e);
  s->AuthKey = Key();
  Result<ipnstate::Status> up = s->Up(Timeout());
  ASSERT_TRUE(up.ok()) << up.error().Message();
  const netip::Addr v4 = s->CorvaneIPs().first;
  Result<local::Client*> lc = s->LocalClient();
  ASSERT_TRUE(lc.ok());

  Result<ipnstate::Status> st = (*lc)->Status(Timeout());
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->BackendState, "Running");
  ASSERT_TRUE(st->Self && st->Self->CorvaneIPs);
  EXPECT_EQ((*st->Self->CorvaneIPs)[0], v4);
  EXPECT_TRUE(st->Self->InNetworkMap);

  ipn::MaskedPrefs mp;
  mp.Prefs.Hostname = "renamed";
  mp.HostnameSet = true;
  Result<ipn::Prefs> p = (*lc)->EditPrefs(Timeout(), mp);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->Hostname, "renamed");

  Result<std::shared_ptr<local::IPNBusWatcher>> w =
      (*lc)->WatchIPNBus(Timeout(), ipn::NotifyInitialState | ipn::NotifyInitialPrefs);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  Result<ipn::Notify> first = (*w)->Next();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(first->State);
  EXPECT_EQ(*first->State, ipn::State::Running);
  ASSERT_TRUE(first->Prefs.Valid());
  EXPECT_EQ(first->Prefs->Hostname, "renamed");
  EXPECT_FALSE((*w)->Close());

  Result<apitype::WhoIsResponse> who = (*lc)->WhoIs(Timeout(), v4.String());
  ASSERT_TRUE(who.ok()) << who.error().Message();
  ASSERT_TRUE(who->Node && who->UserProfile);
  EXPECT_EQ(who->Node->StableID, st->Self->ID);
  EXPECT_FALSE(who->UserProfile->LoginName.empty());
  EXPECT_FALSE(s->Close());
}

// The coordination server asks the running node for "/echo" over Noise and
// gets the body back in the node's recorded answer.
TEST_F(QvnetTest, ControlToNodeEchoOverNoise) {
  LineLog u, e;
  auto s = NewNode("c2n", u, e);
  s->AuthKey = Key();
  Result<ipnstate::Status> up = s->Up(Timeout());
  ASSERT_TRUE(up.ok()) << up.error().Message();
  Result<std::vector<devcontrol::NodeSummary>> nodes = ctl_.server->Nodes();
  ASSERT_TRUE(nodes.ok());
  ASSERT_EQ(nodes->size(), 1u);
  Result<devcontrol::C2NAnswer> a = devcontrol::C2NEcho(*ctl_.server, nodes->front().record.ID, "ping over noise",
                                                        30 * kSecond);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "ping over noise");
  EXPECT_THAT(a->raw, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(s->Close());
}

TEST_F(QvnetTest, NeedsLoginStartsInteractiveLoginAndDialWaits) {
  LineLog u, e;
  auto s = NewNode("interactive", u, e);
  s->Ephemeral = true;
  s->Store = std::make_shared<ipn::store::mem::Store>();
  Result<ipnstate::Status> st = s->Up(Timeout(std::chrono::milliseconds(300)));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with("qvnet.Up: ")) << st.error().Message();
  EXPECT_EQ(u.Count("LocalBackend state is NeedsLogin; running StartLoginInteractive..."), 1);
  Result<std::shared_ptr<netio::Conn>> c = s->Dial(Timeout(std::chrono::milliseconds(300)), "tcp", "100.64.0.9:80");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), ErrDeadlineExceeded())) << c.error().Message();
  EXPECT_FALSE(s->Close());
}

TEST_F(QvnetTest, NeedsLoginURLReachesUserLog) {
  LineLog u, e;
  auto s = NewNode("interactive", u, e);
  s->Ephemeral = true;
  s->Store = std::make_shared<ipn::store::mem::Store>();
  ASSERT_FALSE(s->Start());
  EXPECT_TRUE(u.WaitFor("To start this qvnet server, restart with QV_AUTHKEY set, or go to: " + ctl_.url + "/login/"));
  EXPECT_FALSE(s->Close());
}

// ---- two nodes carrying data through the mesh

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Final() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    return std::string(reinterpret_cast<char*>(d), n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// SHA-256 of everything read from c until EOF, and the byte count.
std::pair<std::string, int64_t> DrainSHA256(netio::Conn& c) {
  Sha256 h;
  std::vector<uint8_t> buf(64 * 1024);
  int64_t n = 0;
  for (;;) {
    Result<size_t> r = c.Read(buf);
    if (!r.ok() || *r == 0) break;
    h.Update(buf.data(), *r);
    n += static_cast<int64_t>(*r);
  }
  return {h.Final(), n};
}

// Writes `total` pseudo-random bytes to c, then half-closes; their SHA-256.
std::string SendSHA256(netio::Conn& c, int64_t total, uint32_t seed) {
  Sha256 h;
  std::vector<uint8_t> buf(64 * 1024);
  uint32_t x = seed;
  for (int64_t sent = 0; sent < total;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(total - sent, static_cast<int64_t>(buf.size())));
    for (size_t i = 0; i < n; ++i) {
      x = x * 1664525u + 1013904223u;
      buf[i] = static_cast<uint8_t>(x >> 24);
    }
    if (!c.Write(std::span<const uint8_t>(buf.data(), n)).ok()) break;
    h.Update(buf.data(), n);
    sent += static_cast<int64_t>(n);
  }
  (void)c.CloseWrite();
  return h.Final();
}

// One direction: from.Dial -> to.Listen carries 100 MiB intact.
void Carry(Server& from, Server& to, const netip::Addr& to_ip, uint16_t port) {
  constexpr int64_t kTotal = int64_t{100} << 20;
  Result<std::shared_ptr<netio::Listener>> ln = to.Listen("tcp", Sprintf(":%d", port));
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  std::pair<std::string, int64_t> got;
  Task acceptor = Go("acceptor", [&] {
    Result<std::shared_ptr<netio::Conn>> c = (*ln)->Accept();
    if (!c.ok()) return;
    got = DrainSHA256(**c);
    (void)(*c)->Close();
  });
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(120));
  Result<std::shared_ptr<netio::Conn>> c = from.Dial(ctx, "tcp", Sprintf("%s:%d", to_ip.String(), port));
  cancel();
  if (!c.ok()) (void)(*ln)->Close();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const std::string sent = SendSHA256(**c, kTotal, port);
  acceptor.Join();
  (void)(*c)->Close();
  (void)(*ln)->Close();
  EXPECT_EQ(got.second, kTotal);
  EXPECT_EQ(got.first, sent);
}

TEST_F(QvnetTest, TwoNodesCarryDataBothWays) {
  const int64_t before = Baseline();
  for (bool relayOnly : {false, true}) {
    SCOPED_TRACE(relayOnly ? "through the relay" : "direct");
    if (relayOnly) setenv("QV_DEBUG_ALWAYS_USE_ZUZU", "true", 1);
    LineLog ua, ea, ub, eb;
    auto a = NewNode(relayOnly ? "a2" : "a", ua, ea);
    auto b = NewNode(relayOnly ? "b2" : "b", ub, eb);
    a->AuthKey = Key();
    b->AuthKey = Key();
    Result<ipnstate::Status> sa = a->Up(Timeout());
    ASSERT_TRUE(sa.ok()) << sa.error().Message();
    Result<ipnstate::Status> sb = b->Up(Timeout());
    ASSERT_TRUE(sb.ok()) << sb.error().Message();
    const netip::Addr ipA = a->CorvaneIPs().first, ipB = b->CorvaneIPs().first;
    ASSERT_TRUE(ipA.Is4() && ipB.Is4());
    EXPECT_EQ((*sa->CorvaneIPs)[0], ipA);
    Carry(*a, *b, ipB, 8081);
    Carry(*b, *a, ipA, 8082);
    EXPECT_FALSE(a->Close());
    EXPECT_FALSE(b->Close());
    unsetenv("QV_DEBUG_ALWAYS_USE_ZUZU");
  }
  EXPECT_TRUE(TasksBackTo(before)) << NodeTasks() << " vs " << before;
}

TEST_F(QvnetTest, EnvironmentSuppliesURLAndKeyUnlogged) {
  const std::string key = Key();
  ASSERT_EQ(setenv("QV_CONTROL_URL", ctl_.url.c_str(), 1), 0);
  ASSERT_EQ(setenv("QV_AUTH_KEY", key.c_str(), 1), 0);
  LineLog u, e;
  auto s = NewNode("env", u, e);
  s->ControlURL.clear();
  const Error err = s->Start();
  unsetenv("QV_CONTROL_URL");
  unsetenv("QV_AUTH_KEY");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(WaitBackendState(*s, "Starting")) << "registered with the key from the environment";
  EXPECT_EQ(u.Count("qvnet: coordination server URL from $QV_CONTROL_URL"), 1);
  EXPECT_EQ(u.Count("qvnet: auth key from $QV_AUTH_KEY"), 1);
  EXPECT_FALSE(s->Close());
  for (const auto& l : u.Lines()) EXPECT_EQ(l.find(key), std::string::npos) << l;
  for (const auto& l : e.Lines()) EXPECT_EQ(l.find(key), std::string::npos) << l;
}

TEST_F(QvnetTest, RefusedKeyEndsUp) {
  LineLog u, e;
  auto s = NewNode("refused", u, e);
  s->AuthKey = "not-a-key-the-server-knows";
  Result<ipnstate::Status> st = s->Up(Timeout());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with("qvnet.Up: backend: ")) << st.error().Message();
  EXPECT_FALSE(s->Close());
  for (const auto& l : u.Lines()) EXPECT_EQ(l.find("not-a-key-the-server-knows"), std::string::npos) << l;
  for (const auto& l : e.Lines()) EXPECT_EQ(l.find("not-a-key-the-server-knows"), std::string::npos) << l;
}

// ---- the registry and flow lookups, on a started server whose own
// addresses the test names.

class QvnetRegistryTest : public QvnetTest {
 protected:
  void StartServer(bool tun) {
    s_ = NewNode(tun ? "tun" : "reg", u_, e_);
    s_->Ephemeral = true;
    s_->Store = std::make_shared<ipn::store::mem::Store>();
    if (tun) s_->Tun = qvtun::NewFake();
    s_->self_ips_for_test = [this] { return std::make_pair(v4_, v6_); };
    ASSERT_FALSE(s_->Start());
  }
  void TearDown() override {
    if (s_) (void)s_->Close();
    s_.reset();
    QvnetTest::TearDown();
  }
  bool Claimed(const std::string& dst) {
    auto [h, intercept] = s_->getTCPHandlerForFlow(netip::MustParseAddrPort("100.64.0.7:40000"),
                                                   netip::MustParseAddrPort(dst));
    return h != nullptr && intercept;
  }

  const netip::Addr v4_ = netip::MustParseAddr("100.64.0.1");
  const netip::Addr v6_ = netip::MustParseAddr("fd7a:115c:a1e0::1");
  LineLog u_, e_;
  std::unique_ptr<Server> s_;
};

TEST_F(QvnetRegistryTest, ListenKeysPortsAndLookups) {
  StartServer(false);
  Result<std::shared_ptr<netio::Listener>> a = s_->Listen("tcp", ":8080");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  Result<std::shared_ptr<netio::Listener>> dup = s_->Listen("", ":8080");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Message(), "qvnet: listener already open for tcp, :8080");

  // Address checks.
  struct Bad {
    std::string network, address, want;
  };
  for (const Bad& b : std::vector<Bad>{
           {"sctp", ":1", "unsupported network type"},
           {"tcp", "host.example:1", "invalid Listen addr \"host.example\"; host part must be empty or IP literal"},
           {"tcp4", "[fd7a:115c:a1e0::1]:1", "invalid non-IPv4 addr fd7a:115c:a1e0::1 for network \"tcp4\""},
           {"tcp6", "100.64.0.1:1", "invalid non-IPv6 addr 100.64.0.1 for network \"tcp6\""},
           {"tcp", ":70000", "invalid port: address 70000: invalid port"},
           {"tcp", "nocolon", ""},
       }) {
    Result<std::shared_ptr<netio::Listener>> r = s_->Listen(b.network, b.address);
    ASSERT_FALSE(r.ok()) << b.address;
    if (!b.want.empty()) {
      EXPECT_EQ(r.error().Message(), b.want);
    } else {
      EXPECT_TRUE(r.error().Message().starts_with("qvnet: ")) << r.error().Message();
    }
  }
  Result<std::shared_ptr<netio::Listener>> ssh = s_->Listen("tcp", ":ssh");
  ASSERT_TRUE(ssh.ok()) << ssh.error().Message();

  // Ephemeral ports rise; a "tcp4" key on 10004 is skipped by "tcp4" only.
  Result<std::shared_ptr<netio::Listener>> e1 = s_->Listen("tcp", ":0");
  Result<std::shared_ptr<netio::Listener>> e2 = s_->Listen("tcp", ":0");
  Result<std::shared_ptr<netio::Listener>> t4 = s_->Listen("tcp4", ":10004");
  ASSERT_TRUE(e1.ok() && e2.ok() && t4.ok());
  EXPECT_EQ((*e1)->LocalAddr().String(), ":10002");
  EXPECT_EQ((*e2)->LocalAddr().String(), ":10003");
  Result<std::shared_ptr<netio::Listener>> e4 = s_->Listen("tcp4", ":0");
  ASSERT_TRUE(e4.ok());
  EXPECT_EQ((*e4)->LocalAddr().String(), ":10005");
  Result<std::shared_ptr<netio::Listener>> e5 = s_->Listen("tcp", ":0");
  ASSERT_TRUE(e5.ok());
  EXPECT_EQ((*e5)->LocalAddr().String(), ":10006") << "the cursor moves on across networks";
  EXPECT_EQ((*e5)->LocalAddr().network, "tcp");

  // Flow lookups: own addresses find zero-host keys, others do not.
  EXPECT_TRUE(Claimed("100.64.0.1:22"));
  EXPECT_FALSE(Claimed("10.1.2.3:22")) << "a subnet address";
  EXPECT_TRUE(Claimed("[fd7a:115c:a1e0::1]:22"));
  EXPECT_TRUE(Claimed("100.64.0.1:10004"));
  EXPECT_FALSE(Claimed("[fd7a:115c:a1e0::1]:10004")) << "tcp4 with the zero host";
  auto [h, intercept] = s_->getTCPHandlerForFlow(netip::MustParseAddrPort("100.64.0.7:1"),
                                                 netip::MustParseAddrPort("100.64.0.1:9"));
  EXPECT_TRUE(h == nullptr && intercept) << "no listener, no fallback, no forwarder: refused";

  // A host-specific key wins for its address only.
  Result<std::shared_ptr<netio::Listener>> hostOnly = s_->Listen("tcp", "10.1.2.3:22");
  ASSERT_TRUE(hostOnly.ok());
  EXPECT_TRUE(Claimed("10.1.2.3:22"));

  // Closing frees the keys; a second close is an error.
  EXPECT_FALSE((*a)->Close());
  EXPECT_EQ((*a)->Close().Message(), "qvnet: use of closed network connection");
  EXPECT_TRUE(s_->Listen("tcp", ":8080").ok());
  Result<std::shared_ptr<netio::Conn>> acc = (*a)->Accept();
  ASSERT_FALSE(acc.ok());
  EXPECT_EQ(acc.error().Message(), "qvnet: use of closed network connection");
}

TEST_F(QvnetRegistryTest, UnacceptedConnectionIsClosedAndNextOffered) {
  StartServer(false);
  Result<std::shared_ptr<netio::Listener>> ln = s_->Listen("tcp", ":7000");
  ASSERT_TRUE(ln.ok());
  auto [h, intercept] = s_->getTCPHandlerForFlow(netip::MustParseAddrPort("100.64.0.7:1"),
                                                 netip::MustParseAddrPort("100.64.0.1:7000"));
  ASSERT_TRUE(h && intercept);

  auto [mine, peer] = memnet::NewConn("flow", 1 << 16);
  h(mine);  // nobody accepts: closed after a second
  std::array<uint8_t, 8> buf{};
  Result<size_t> r = peer->Read(buf);
  EXPECT_FALSE(r.ok()) << "the peer reads EOF";
  EXPECT_EQ(u_.Count("qvnet: :7000: no Accept within 1s; connection closed"), 1);

  auto [mine2, peer2] = memnet::NewConn("flow", 1 << 16);
  Task offer = Go("offer", [h = h, c = mine2] { h(c); });
  Result<std::shared_ptr<netio::Conn>> got = (*ln)->Accept();
  offer.Join();
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE((*got)->Write(std::string_view("hi")).ok());
  r = peer2->Read(buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2u);

  // A second drop within the minute is not logged again.
  auto [mine3, peer3] = memnet::NewConn("flow", 1 << 16);
  h(mine3);
  EXPECT_EQ(u_.Count("no Accept within 1s"), 1);
}

TEST_F(QvnetRegistryTest, FallbacksAndForwardUnclaimedUnderLoad) {
  StartServer(false);
  std::atomic<int> calls{0};
  std::function<void()> remove = s_->RegisterFallbackTCPHandler(
      [&calls](const netip::AddrPort&, const netip::AddrPort& dst) -> std::pair<netstack::TCPConnHandler, bool> {
        ++calls;
        if (dst.port() != 443) return {nullptr, false};
        return {[](std::shared_ptr<netio::Conn> c) { (void)c->Close(); }, true};
      });
  EXPECT_TRUE(Claimed("10.9.9.9:443"));
  remove();
  EXPECT_FALSE(Claimed("10.9.9.9:443"));

  const ForwardUnclaimedTCPFunc yes = [](const netip::AddrPort&, const netip::AddrPort&) { return true; };
  const ForwardUnclaimedTCPFunc no = [](const netip::AddrPort&, const netip::AddrPort&) { return false; };
  std::atomic<bool> stop{false};
  Task swapper = Go("swapper", [&] {
    for (int i = 0; !stop.load(); ++i) s_->ForwardUnclaimedTCP.Store(i % 2 ? yes : no);
  });
  Task lister = Go("lister", [&] {
    for (int i = 0; !stop.load(); ++i) {
      auto r = s_->Listen("tcp", Sprintf(":%d", 30000 + i % 50));
      if (r.ok()) (void)(*r)->Close();
    }
  });
  for (int i = 0; i < 20000; ++i) {
    auto [h, intercept] = s_->getTCPHandlerForFlow(netip::MustParseAddrPort("100.64.0.7:1"),
                                                   netip::MustParseAddrPort("10.0.0.1:80"));
    EXPECT_EQ(h, nullptr);
    (void)intercept;  // either function's answer
  }
  stop = true;
  swapper.Join();
  lister.Join();
  s_->ForwardUnclaimedTCP.Store(yes);
  auto [h1, i1] = s_->getTCPHandlerForFlow(netip::MustParseAddrPort("100.64.0.7:1"),
                                           netip::MustParseAddrPort("10.0.0.1:80"));
  EXPECT_FALSE(i1) << "left to the stack's forwarding";
  s_->ForwardUnclaimedTCP.Store(no);
  auto [h2, i2] = s_->getTCPHandlerForFlow(netip::MustParseAddrPort("100.64.0.7:1"),
                                           netip::MustParseAddrPort("10.0.0.1:80"));
  EXPECT_TRUE(i2) << "refused";
  auto [uh, ui] = s_->getUDPHandlerForFlow(netip::MustParseAddrPort("100.64.0.7:1"),
                                           netip::MustParseAddrPort("100.64.0.1:53"));
  EXPECT_TRUE(uh == nullptr && ui) << "no UDP listener without a TUN device: dropped";
}

TEST_F(QvnetRegistryTest, TunModeLeavesUnclaimedFlowsToTheStack) {
  StartServer(true);
  auto [h, intercept] = s_->getTCPHandlerForFlow(netip::MustParseAddrPort("100.64.0.7:1"),
                                                 netip::MustParseAddrPort("100.64.0.1:9"));
  EXPECT_TRUE(h == nullptr && !intercept);
  auto [uh, ui] = s_->getUDPHandlerForFlow(netip::MustParseAddrPort("100.64.0.7:1"),
                                           netip::MustParseAddrPort("100.64.0.1:53"));
  EXPECT_TRUE(uh == nullptr && !ui);
  // With a TUN device "tcp" listens in the stack; its port is the stack's.
  Result<std::shared_ptr<netio::Listener>> ln = s_->Listen("tcp", ":0");
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  EXPECT_NE((*ln)->LocalAddr().ip.port(), 0);
  Result<std::shared_ptr<netio::Listener>> t4 = s_->Listen("tcp4", ":81");
  ASSERT_FALSE(t4.ok()) << "left open: what a host-less tcp4 listen binds in TUN mode";
  EXPECT_TRUE(t4.error().Message().starts_with("qvnet: ")) << t4.error().Message();
}

TEST_F(QvnetRegistryTest, CloseRacesUpAndListeners) {
  StartServer(false);
  Result<std::shared_ptr<netio::Listener>> ln = s_->Listen("tcp", ":7100");
  ASSERT_TRUE(ln.ok());
  Task acceptor = Go("acceptor", [l = *ln] {
    Result<std::shared_ptr<netio::Conn>> c = l->Accept();
    EXPECT_FALSE(c.ok());
  });
  Task up = Go("up", [this] {
    Result<ipnstate::Status> st = s_->Up(Background());
    EXPECT_FALSE(st.ok());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(s_->Close());
  acceptor.Join();
  up.Join();
  EXPECT_EQ(s_->Close().Message(), "qvnet: use of closed network connection");
}

}  // namespace
}  // namespace halvern::qvnet
