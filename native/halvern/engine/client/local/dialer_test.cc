// The default dialer: the same-user proof's loopback port and token, and the
// Unix socket.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/basetest/temp_dir.h"
#include "client/local/local.h"
#include "client/local/local_test_util.h"
#include "net/httpclient/transport.h"
#include "net/netio/socket.h"
#include "safesocket/safesocket.h"

namespace halvern::local {
namespace {

// The handler on a real listener, for a client without a dial function.
struct OSListenerHarness {
  explicit OSListenerHarness(std::shared_ptr<netio::Listener> l) : ln(std::move(l)), srv(ln, t.h) {}
  ClientHarness t;  // its handler and backend; its memnet side is unused
  std::shared_ptr<netio::Listener> ln;
  RecordingServer srv;
};

// Installs a platform lookup for the test's life: the desktop app's proof
// with a command runner that counts its runs.
class FakeProof {
 public:
  FakeProof(int port, std::string token) {
    d_.shared_dir = dir_.str();
    d_.run = [this, port, token](const std::string&, const std::vector<std::string>&) -> Result<std::string> {
      ++runs;
      return "n/x/" + std::string(safesocket::ProofFileMarker()) + std::to_string(port) + "-" + token + "\n";
    };
    safesocket::SetLocalTCPPortAndTokenForTest([this] { return d_.Lookup(); });
  }
  ~FakeProof() { safesocket::SetLocalTCPPortAndTokenForTest(nullptr); }
  std::atomic<int> runs{0};

 private:
  const basetest::TempDir dir_{"local-proof"};
  safesocket::Discovery d_;
};

TEST(LocalDialerTest, TokenIsLookedUpOncePerConnection) {
  Result<std::shared_ptr<netio::Listener>> ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok());
  OSListenerHarness s(*ln);
  FakeProof proof((*ln)->LocalAddr().ip.port(), "s3cret-tok");

  Client lc;  // no dial: the default dialer
  lc.socket = "/nonexistent/corvaned.socket";
  ASSERT_TRUE(lc.Status(Background()).ok());
  ASSERT_TRUE(lc.GetPrefs(Background()).ok());
  EXPECT_EQ(proof.runs.load(), 1);
  for (const SeenRequest& r : s.srv.Seen()) {
    EXPECT_EQ(r.header.Get("Authorization"), httpclient::BasicAuth("", "s3cret-tok"));
  }

  // A watch holds its connection: the next request dials a second one.
  Result<std::shared_ptr<IPNBusWatcher>> w = lc.WatchIPNBus(Background(), 0);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  ASSERT_TRUE(lc.Status(Background()).ok());
  EXPECT_EQ(proof.runs.load(), 2);
  (void)(*w)->Close();

  // omit_auth sends no token.
  Client bare;
  bare.omit_auth = true;
  ASSERT_TRUE(bare.Status(Background()).ok());
  EXPECT_FALSE(s.srv.Last().header.Has("Authorization"));

  // With a dial function the proof is never asked for.
  ClientHarness mem;
  const int before = proof.runs.load();
  ASSERT_TRUE(mem.lc.Status(Background()).ok());
  ASSERT_TRUE(mem.lc.Status(Background()).ok());
  EXPECT_EQ(proof.runs.load(), before);
  EXPECT_FALSE(mem.srv.Last().header.Has("Authorization"));
}

TEST(LocalDialerTest, UnixSocket) {
  const basetest::TempDir dir("local-sock");
  const std::string path = (dir / "corvaned.socket").string();
  Result<std::shared_ptr<netio::Listener>> ln = netio::ListenUnix(path);
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  {
    OSListenerHarness s(*ln);
    s.t.b->status_fn = [](ipnstate::StatusBuilder& sb) {
      sb.MutateStatus([](ipnstate::Status* st) { st->BackendState = "Stopped"; });
    };
    Client lc;
    lc.socket = path;
    lc.use_socket_only = true;
    lc.omit_auth = true;
    Result<ipnstate::Status> st = lc.Status(Background());
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(st->BackendState, "Stopped");
    EXPECT_EQ(s.srv.Last().header.Get("Corvane-Cap"), "148");

    // Without the proof (none on Linux) the port is not used either.
    Client plain;
    plain.socket = path;
    ASSERT_TRUE(plain.Status(Background()).ok());
    EXPECT_FALSE(s.srv.Last().header.Has("Authorization"));
  }
}

}  // namespace
}  // namespace halvern::local
