// The Noise HTTP/2 client against a coordination server's side built in
// the test (the upgrade, the Noise responder, this code base's HTTP/2
// server), and through a bridge that ends Noise and hands the plaintext to
// nghttpd, the reference HTTP/2 server, which so checks our framing inside
// Noise.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "base/sprintf.h"
#include "control/controlhttp/controlhttp_test_util.h"
#include "control/qv2021/client.h"
#include "gtest/gtest.h"
#include "net/http2serve/server.h"
#include "net/netio/socket.h"
#include "net/netmon/monitor.h"
#include "platform/nstest/nstest.h"
#include "runtime/task.h"

namespace halvern::qv2021 {
namespace {

// Accepts TCP connections on loopback and hands each, once the Noise
// handshake is done, to `serve`.
class NoiseListener {
 public:
  using ServeFunc = std::function<void(std::shared_ptr<controlbase::Conn>)>;
  // If listening fails, ln_ stays null and no accept task starts. Tests must therefore check ok()
  // before URL(), which dereferences ln_.
  NoiseListener(key::MachinePrivate key, ServeFunc serve) : key_(key), serve_(std::move(serve)) {
    Result<std::shared_ptr<netio::Listener>> ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    if (!ln.ok()) return;
    ln_ = *ln;
    accept_ = Go("noise-accept", [this] {
      // Runs until Accept fails, which the destructor brings about by closing the listener.
      for (Result<std::shared_ptr<netio::Conn>> c = ln_->Accept(); c.ok(); c = ln_->Accept()) {
        // Each connection gets its own task because serve_ may hold it for as long as the
        // connection lives; accepting must go on meanwhile.
        conns_.Go("noise-conn", [this, raw = *c] {
          Result<std::shared_ptr<controlbase::Conn>> noise = controlhttp::ServeControlConn(raw, key_);
          if (!noise.ok()) return;
          // Counted only after the Noise handshake succeeds, so a TCP connection that never
          // finishes the upgrade does not disturb the tests' count of one.
          ++handshakes;
          last_version = (*noise)->ProtocolVersion();
          {
            // Kept so that the destructor can close connections that serve_ is still using.
            MutexLock lk(mu_);
            open_.push_back(*noise);
          }
          serve_(*noise);
        });
      }
    });
  }
  // The order matters. Closing the listener ends the accept loop, and joining that task means no
  // further connection task can be started. Closing the open connections then makes blocked reads
  // in serve_ fail, without which the final Wait could hang.
  ~NoiseListener() {
    if (ln_) (void)ln_->Close();
    accept_.Join();
    {
      MutexLock lk(mu_);
      for (auto& c : open_) (void)c->Close();
    }
    conns_.Wait();
  }
  bool ok() const { return ln_ != nullptr; }
  std::string URL() const { return "http://" + ln_->LocalAddr().String(); }

  std::atomic<int> handshakes{0};
  std::atomic<uint16_t> last_version{0};

 private:
  const key::MachinePrivate key_;
  const ServeFunc serve_;
  std::shared_ptr<netio::Listener> ln_;
  Mutex mu_;
  std::vector<std::shared_ptr<controlbase::Conn>> open_ HV_GUARDED_BY(mu_);
  TaskGroup conns_;
  Task accept_;
};

// Leaves ProtocolVersion at zero, which the version check in the first test relies on, and
// DialPlan unset. Each call makes a new client machine key; only the server's key has to match the
// listener's.
ClientOpts OptsFor(const std::string& url, const key::MachinePrivate& server_key) {
  ClientOpts o;
  o.ServerURL = url;
  o.PrivKey = key::NewMachine();
  o.ServerPubKey = server_key.Public();
  o.Dialer = std::make_shared<qvdial::Dialer>();
  o.Dialer->SetNetMon(netmon::Monitor::NewStatic());
  o.Logf = logger::Discard;
  return o;
}

TEST(QV2021Interop, RequestsOverNoiseShareOneHandshake) {
  const key::MachinePrivate server_key = key::NewMachine();
  // Echoes method, path, Qv-Lb header and body in one line, so that a single string comparison
  // covers all four.
  http2serve::Server h2([](http2serve::Request r, std::shared_ptr<http2serve::ResponseWriter> w) {
    (void)w->Write(r.method + " " + r.path + " " + r.header.Get("Qv-Lb") + " " + *httpclient::ReadAll(*r.body, 1 << 20));
  });
  // The 8-byte literal holds the magic and the upper three length bytes, all zero. The JSON is 95
  // characters long, so its size fits the one byte appended after them; a text over 255 characters
  // would need the other bytes too.
  NoiseListener ln(server_key, [&](std::shared_ptr<controlbase::Conn> c) {
    // The early payload goes first, inside Noise.
    const std::string json = R"({"nodeKeyChallenge":"chalpub:)" + std::string(64, '2') + R"("})";
    (void)c->Write(std::string("\xff\xff\xffQV\x00\x00\x00", 8) + static_cast<char>(json.size()) + json);
    h2.ServeConn(c);
  });
  ASSERT_TRUE(ln.ok());
  Result<std::shared_ptr<Client>> client = NewClient(OptsFor(ln.URL(), server_key));
  ASSERT_TRUE(client.ok()) << client.error().Message();
  std::atomic<int> ok{0};
  {
    // The group has its own scope so that all eight requests are finished before ok is compared.
    TaskGroup g;
    for (int i = 0; i < 8; ++i) {
      g.Go("qv2021-interop-do", [&] {
        // The host "x" is never dialed: connections go to ServerURL, whatever host a request
        // names.
        Result<httpclient::Request> req = httpclient::NewRequest(Background(), "GET", "https://x/ping");
        Result<httpclient::Response> res = (*client)->Do(std::move(*req));
        // Two spaces end the expected text because both the Qv-Lb header and the body are empty
        // here.
        if (res.ok() && *httpclient::ReadAll(*res->body, 100) == "GET /ping  ") ++ok;
      });
    }
  }
  EXPECT_EQ(ok, 8);
  // Eight concurrent requests with a single handshake show that they shared one connection.
  EXPECT_EQ(ln.handshakes, 1);
  EXPECT_EQ(ln.last_version, kProtocolVersion);  // ProtocolVersion left at zero
  const key::NodePublic node = key::NewNode().Public();
  // The echo shows where the arguments end up: the node key in the Qv-Lb header, the value as a
  // JSON body. A default EarlyNoise still writes its challenge field, holding the zero key's text.
  Result<httpclient::Response> res =
      (*client)->DoWithBody(Background(), "POST", "/machine/x", corvcfg::EarlyNoise{}, node);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(*httpclient::ReadAll(*res->body, 1000),
            "POST /machine/x " + node.String() + R"( {"nodeKeyChallenge":")" + key::ChallengePublic().String() + R"("})");
  (*client)->Close();
  h2.Close();
}

// nghttpd behind a bridge that ends Noise: every frame our client sends
// inside the channel is checked by the reference implementation.
TEST(QV2021Interop, ReferenceServerBehindNoise) {
  if (access("/usr/sbin/nghttpd", X_OK) != 0) GTEST_SKIP() << "nghttpd not installed (scripts/setup)";
  const std::string dir = ::testing::TempDir() + "/qv2021-docroot-" + nstest::UniqueSuffix();
  ASSERT_FALSE(nstest::Run({"mkdir", "-p", dir}));
  std::ofstream(dir + "/hello") << "hello through noise\n";
  // Binding port 0 lets the system pick a free port. The listener is closed again at once, since
  // nghttpd has to bind that same port itself.
  Result<std::shared_ptr<netio::Listener>> probe = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(probe.ok());
  const netip::AddrPort nghttpd_addr = (*probe)->LocalAddr().ip;
  (void)(*probe)->Close();
  Result<nstest::Process> nghttpd = nstest::Process::Start(
      {"/usr/sbin/nghttpd", "--no-tls", "-a", "127.0.0.1", "-d", dir, std::to_string(nghttpd_addr.port())});
  ASSERT_TRUE(nghttpd.ok()) << nghttpd.error().Message();

  const key::MachinePrivate server_key = key::NewMachine();
  // Declared before the bridge and so destroyed after it: the bridge's connection tasks start work
  // in this group and must be finished before it goes away.
  TaskGroup pumps;
  NoiseListener bridge(server_key, [&](std::shared_ptr<controlbase::Conn> noise) {
    Result<std::shared_ptr<netio::Conn>> plain;
    // Up to 500 tries with 10 ms between them, so about 5 s before the bridge gives up and drops
    // the connection.
    for (int i = 0; i < 500; ++i) {  // nghttpd may still be starting
      plain = netio::DialTCP(Background(), nghttpd_addr);
      if (plain.ok()) break;
      usleep(10000);
    }
    if (!plain.ok()) return;
    // Copies one direction until a read or write fails, then closes both ends. That makes the
    // opposite copy's read fail as well, so neither direction outlives the other.
    auto copy = [](std::shared_ptr<netio::Conn> from, std::shared_ptr<netio::Conn> to) {
      std::vector<uint8_t> buf(32 << 10);
      for (Result<size_t> n = from->Read(buf); n.ok(); n = from->Read(buf)) {
        if (!to->Write(std::span<const uint8_t>(buf.data(), *n)).ok()) break;
      }
      (void)to->Close();
      (void)from->Close();
    };
    // The two directions need separate tasks because each blocks in Read; the second runs in the
    // connection's own task and keeps serve_ from returning early.
    pumps.Go("bridge-up", [copy, noise, p = *plain] { copy(noise, p); });
    copy(*plain, noise);
  });
  ASSERT_TRUE(bridge.ok());
  Result<std::shared_ptr<Client>> client = NewClient(OptsFor(bridge.URL(), server_key));
  ASSERT_TRUE(client.ok()) << client.error().Message();
  for (int i = 0; i < 3; ++i) {
    // The request names nghttpd's address, but its bytes still travel through the bridge, which is
    // what ServerURL points to.
    Result<httpclient::Request> req =
        httpclient::NewRequest(Background(), "GET", "https://" + nghttpd_addr.String() + "/hello");
    Result<httpclient::Response> res = (*client)->Do(std::move(*req));
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->status_code, 200);
    EXPECT_EQ(*httpclient::ReadAll(*res->body, 100), "hello through noise\n");
  }
  EXPECT_EQ(bridge.handshakes, 1);
  (*client)->Close();
  nghttpd->Stop();
  (void)nstest::Run({"rm", "-rf", dir});
}

}  // namespace
}  // namespace halvern::qv2021
