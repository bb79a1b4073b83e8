/*
 * Runs the Client against real HTTP/2 servers in the same process, joined by in-memory pipes. The
 * fixture passes its own Dial as the transport dialer, and each dial creates a fresh pipe and
 * server, so dials_ and the index in servers_ tell which connection a request used. Dial can be
 * held at gate_, which lets a test place Close in the middle of it. Dials may run in tasks other
 * than the test's, so servers_ is guarded by mu_ and the counter is atomic.
 */
#include "control/qv2021/client.h"

#include <atomic>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "net/http2serve/server.h"
#include "net/netio/pipe.h"
#include "runtime/chan.h"
#include "runtime/task.h"
#include "util/httpbody/httpbody.h"

namespace halvern::qv2021 {
namespace {

// A client whose dials open in-memory connections, each served by a
// server of its own that first sends an early payload.
class NoiseClientPipes : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientOpts o;
    o.ServerURL = "https://control.test";
    o.PrivKey = key::NewMachine();
    o.ServerPubKey = key::NewMachine().Public();
    o.Dialer = std::make_shared<qvdial::Dialer>();
    o.Logf = logger::Discard;
    Result<std::shared_ptr<Client>> c = newClientWithDial(o, [this](const Context& ctx, const DialTarget& t,
                                                                    std::shared_ptr<const corvcfg::ControlDialPlan>) {
      return Dial(ctx, t);
    });
    ASSERT_TRUE(c.ok()) << c.error().Message();
    client_ = *c;
  }
  // Closing the servers lets their ServeConn tasks end. serving_ is declared last and so destroyed
  // first, while the members those tasks use still exist.
  void TearDown() override {
    if (client_) client_->Close();
    MutexLock lk(mu_);
    for (auto& s : servers_) s->Close();
  }

  Result<std::shared_ptr<netio::Conn>> Dial(const Context& ctx, const DialTarget& t) {
    EXPECT_EQ(t.host, "control.test");
    // The tests' contexts carry no deadline, so one found here was added by Client::dial.
    EXPECT_TRUE(ctx.Deadline().has_value());
    ++dials_;
    // A default Chan tests false, so dials run straight through unless a test installs a gate.
    if (gate_) {
      dialing_.Send(Unit{});
      gate_.Recv();
    }
    auto [client, server] = netio::Pipe(64 << 10);
    // The payload is written ahead of any HTTP/2 frame, since the server starts on the pipe only
    // later. Its size goes out as a single char after the zero bytes, which works while it is
    // below 256; here it is 95.
    const std::string payload = R"({"nodeKeyChallenge":"chalpub:)" + std::string(64, '1') + R"("})";
    (void)server->Write(std::string("\xff\xff\xffQV\x00\x00\x00", 8) + static_cast<char>(payload.size()) + payload);
    http2serve::Options opts;
    opts.response_queue_bytes = 2 << 20;  // room for /big
    auto srv = std::make_shared<http2serve::Server>(handler_, opts);
    MutexLock lk(mu_);
    servers_.push_back(srv);
    // Serving needs a task of its own because Dial has to return the client's end before any
    // request can arrive.
    serving_.Go("qv2021-serve", [srv, server = server] { srv->ServeConn(server); });
    return client;
  }
  // Servers are stored as dials finish, so index 0 is the first connection and 1 the one that
  // replaced it.
  std::shared_ptr<http2serve::Server> ServerOf(size_t i) {
    MutexLock lk(mu_);
    return servers_.at(i);
  }

  Result<httpclient::Response> Get(const std::string& path, Context ctx = Background()) {
    HV_ASSIGN_OR_RETURN(httpclient::Request req, httpclient::NewRequest(ctx, "GET", "https://control.test" + path));
    return client_->Do(std::move(req));
  }

  // Echoes what the tests look at: the load-balancer header, with "none" marking its absence, the
  // content type, and then path, a space and the request body. A GET of /x therefore answers "/x "
  // with the trailing space.
  http2serve::Handler handler_ = [](http2serve::Request r, std::shared_ptr<http2serve::ResponseWriter> w) {
    httpapi::Header h;
    h.Set("X-Lb", r.header.Has("Qv-Lb") ? r.header.Get("Qv-Lb") : "none");
    h.Set("X-Type", r.header.Get("Content-Type"));
    (void)w->WriteHeader(200, h);
    if (r.path == "/big") {
      EXPECT_FALSE(w->Write(std::string(httpbody::kDefaultMaxSize + 1, 'b')));
    } else {
      (void)w->Write(r.path + " " + *httpclient::ReadAll(*r.body, 1 << 20));
    }
  };
  std::atomic<int> dials_{0};
  Chan<Unit> gate_;  // when set, each dial says so on dialing_, then waits for a value
  // Room for one value, so a dial can announce itself without waiting for the test to receive.
  Chan<Unit> dialing_{1};
  std::shared_ptr<Client> client_;
  Mutex mu_;
  std::vector<std::shared_ptr<http2serve::Server>> servers_ HV_GUARDED_BY(mu_);
  TaskGroup serving_;
};

// The inner scope ends only when all ten tasks are done, so the counters are final when compared.
// Late starters reuse the finished connection, so one dial is expected however the tasks
// interleave.
TEST_F(NoiseClientPipes, ConcurrentFirstRequestsShareOneDial) {
  std::atomic<int> ok{0};
  {
    TaskGroup g;
    for (int i = 0; i < 10; ++i) {
      g.Go("qv2021-do", [&] {
        Result<httpclient::Response> res = Get("/x");
        if (res.ok() && *httpclient::ReadAll(*res->body, 100) == "/x ") ++ok;
      });
    }
  }
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(dials_, 1);
}

TEST_F(NoiseClientPipes, DoWithBodySendsJSONAndTheLoadBalancerHeader) {
  corvcfg::OverTLSPublicKeyResponse body;
  // The zero node key must send no header at all; the second request carries a real key and must
  // show its text form.
  Result<httpclient::Response> res = client_->DoWithBody(Background(), "POST", "/p", body, key::NodePublic());
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->header.Get("X-Lb"), "none");
  EXPECT_EQ(res->header.Get("X-Type"), "application/json");
  Result<std::string> text = httpclient::ReadAll(*res->body, 1000);
  // 22 is the length of "/p " plus the opening brace, the quoted field name and its colon, so the
  // check does not depend on the value.
  EXPECT_EQ(text->substr(0, 22), R"(/p {"legacyPublicKey":)");

  const key::NodePublic node = key::NewNode().Public();
  res = client_->DoWithBody(Background(), "POST", "/p", body, node);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->header.Get("X-Lb"), node.String());
}

TEST_F(NoiseClientPipes, BodiesAreLimitedUnlessTheContextLiftsIt) {
  Result<httpclient::Response> res = Get("/big");
  // The request itself succeeds; the limit is met only on reading. The body is 1048577 bytes, one
  // over the default, and ReadAll's own bound of 4 MiB is well above that, so the error can come
  // only from the client's limit.
  ASSERT_TRUE(res.ok()) << res.error().Message();
  Result<std::string> body = httpclient::ReadAll(*res->body, 4 << 20);
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(Is(body.error(), httpbody::ErrTooLarge())) << body.error().Message();
  EXPECT_EQ(body.error().Message(), "response body too large: limit 1048576 bytes");

  // A size of 0 lifts the limit, and the same body arrives whole.
  res = Get("/big", httpbody::WithMaxSize(Background(), 0));
  ASSERT_TRUE(res.ok());
  body = httpclient::ReadAll(*res->body, 4 << 20);
  ASSERT_TRUE(body.ok()) << body.error().Message();
  EXPECT_EQ(body->size(), size_t{httpbody::kDefaultMaxSize} + 1);
}

TEST_F(NoiseClientPipes, CloseDuringADialAndAfter) {
  gate_ = Chan<Unit>(0);
  Chan<Result<httpclient::Response>> got(1);
  Task t = Go("qv2021-dialing", [&] { got.Send(Get("/x")); });
  // Waits until the dial is under way, so Close surely falls inside it. Only then is the gate
  // opened, and the dial finds the client closed when it tries to register its connection.
  dialing_.Recv();
  client_->Close();
  gate_.Send(Unit{});
  Result<httpclient::Response> res = got.Recv();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), ErrClientClosed());

  // Refused in connFor before dialling, which the unchanged dial count confirms.
  res = Get("/x");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), ErrClientClosed());
  EXPECT_EQ(dials_, 1);  // nothing dialled after Close
}

// After GOAWAY the next request dials a new connection; so does one after
// the connection failed.
TEST_F(NoiseClientPipes, RedialsAfterGoawayOrFailure) {
  ASSERT_TRUE(Get("/a").ok());
  std::shared_ptr<http2serve::Server> first = ServerOf(0);
  // The returned error must be empty: the shutdown completes although the client still holds the
  // connection.
  ASSERT_FALSE(first->Shutdown(Background()));
  Result<httpclient::Response> res = Get("/b");
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(*httpclient::ReadAll(*res->body, 100), "/b ");
  EXPECT_EQ(dials_, 2);

  // An abrupt close in place of a GOAWAY; the client has to notice that the connection is unusable
  // and dial a third.
  ServerOf(1)->Close();
  res = Get("/c");
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(dials_, 3);
}

}  // namespace
}  // namespace halvern::qv2021
