// The server against clients that hold requests open, ask for what is not
// theirs or repeat themselves: over the engine's Noise client on loopback,
// with the SQLite store in a temporary directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "base/basetest/temp_dir.h"
#include "control/controlhttp/controlhttp.h"
#include "corvcfg/messages.h"
#include "devnet/control/server_test_util.h"
#include "gtest/gtest.h"
#include "platform/nstest/nstest.h"
#include "qvtime/fake_clock.h"
#include "runtime/runtimetest/task_baseline.h"
#include "runtime/task.h"
#include "types/wire/codec.h"

namespace halvern::devcontrol {
namespace {

// The cast drops the fraction, so 1.9 ms reads as 1 and a very quick call as 0. That is why a
// failed registration is reported as -1 and not as 0.
int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// How long a fresh node's registration takes, in milliseconds; -1 when it
// failed.
int64_t TimedRegistration(Harness& h, const std::string& auth_key) {
  auto n = NewTestNode(h);
  if (!n) return -1;
  // The clock starts after the node and its client are set up, so the figure covers the
  // registration request and its answer alone.
  const auto start = std::chrono::steady_clock::now();
  const Answer a = PostJSON(*n, "POST", "/machine/register", RegReq(*n, auth_key, "late"));
  return a.status == 200 ? MillisSince(start) : -1;
}

size_t RecordedCount(Server& s, std::string_view prefix) {
  size_t n = 0;
  // Each comparison adds 0 or 1. Recording has to be switched on before the requests of interest
  // are sent.
  for (const ScriptRequest& r : s.script().Recorded()) n += r.path.starts_with(prefix);
  return n;
}

// Sixteen identity-check waits are parked at once and a new node must still be able to register.
// The two times are printed for the reader and not compared, since they depend on the machine;
// what is checked is that the second registration gets its 200 and that one completion releases
// every wait.
TEST(DevControlHostileClient, OpenIdentityCheckWaitsHoldNoHandler) {
  auto h = StartHarness({});
  ASSERT_TRUE(h);
  const std::string k = NewKey(*h);
  auto src = NewTestNode(*h);
  auto dst = NewTestNode(*h);
  ASSERT_TRUE(src && dst);
  ASSERT_TRUE(Register(*src, RegReq(*src, k, "src")).Error.empty());
  ASSERT_TRUE(Register(*dst, RegReq(*dst, k, "dst")).Error.empty());
  const int64_t src_id = h->store->NodeByNodeKey(src->node.Public())->ID.value();
  const int64_t dst_id = h->store->NodeByNodeKey(dst->node.Public())->ID.value();
  // The destination node is the one that asks about the source, both here and in the waits. The
  // check's ID from the answer is what ties the waits and the completion together.
  const std::string init_path = Sprintf("/machine/webclient/init/%d/to/%d", src_id, dst_id);
  const Answer init = PostJSON(*dst, "POST", init_path, std::string());
  ASSERT_EQ(init.status, 200) << init.body;
  corvcfg::WebClientAuthResponse check;
  ASSERT_FALSE(wire::Unmarshal(init.body, &check));

  // Taken while no wait is open, as the figure to set the busy one against. A failure here would
  // mean the setup is broken, so the test stops.
  const int64_t quiet_ms = TimedRegistration(*h, k);
  ASSERT_GE(quiet_ms, 0);

  // More waits than the server has handler workers, each seen by the
  // server before the registration is sent.
  constexpr int kWaits = 16;
  // Recording must be on before the first waiter starts, or the count polled below could stay
  // under 16.
  h->server->script().SetRecording(true);
  const std::string wait_path = Sprintf("/machine/webclient/wait/%d/to/%d/%s", src_id, dst_id, check.ID);
  // Sized once, before the threads start: each writes its own element, so they need no lock and
  // the vector never moves under them.
  std::vector<Answer> waited(kWaits);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaits; i++) {
    // The index is captured by value because the loop changes it while the threads run; everything
    // else outlives them and is captured by reference.
    waiters.emplace_back([&, i] { waited[i] = PostJSON(*dst, "POST", wait_path, std::string()); });
  }
  // Starting a thread does not mean its request has arrived, so the test polls the server's record
  // until all 16 are there, for at most 30 s.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       RecordedCount(*h->server, "/machine/webclient/wait/") < kWaits;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the waits did not reach the server";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Uses a new node with a client of its own, so the registration does not share a connection with
  // the parked waits.
  const int64_t busy_ms = TimedRegistration(*h, k);
  std::printf("a registration took %lld ms with no identity-check wait open, %lld ms with %d open\n",
              static_cast<long long>(quiet_ms), static_cast<long long>(busy_ms), kWaits);
  EXPECT_GE(busy_ms, 0);

  // The completion answers every parked wait.
  EXPECT_EQ(h->server->CompleteWebClientCheck(check.ID, "").first, 200);
  // Joining also makes the threads' writes to the answers visible here, so the loop below reads
  // them without a lock.
  for (std::thread& t : waiters) t.join();
  for (const Answer& a : waited) {
    ASSERT_EQ(a.status, 200) << a.body;
    corvcfg::WebClientAuthResponse r;
    ASSERT_FALSE(wire::Unmarshal(a.body, &r));
    EXPECT_TRUE(r.Complete);
    EXPECT_EQ(r.ID, check.ID);
  }
}

// One node tries to overwrite another's challenge record, to set names outside the network and to
// send bad types and sizes. Each refusal is checked down to its exact text, then the store and the
// sink are checked for traces of the refused requests.
TEST(DevControlHostileClient, SetDNSTakesOnlyTheNodesOwnChallengeRecord) {
  // The sink writes to the list from the server's side while the test reads it, hence the mutex.
  // Both are declared before the harness so that they are destroyed after it.
  Mutex sent_mu;
  std::vector<std::string> sent;
  auto h = StartHarness({.txt_sink = [&](const std::string& name, const std::string&) {
    MutexLock lk(sent_mu);
    sent.push_back(name);
    return Error();
  }});
  ASSERT_TRUE(h);
  const std::string k = NewKey(*h);
  auto alpha = NewTestNode(*h);
  auto beta = NewTestNode(*h);
  ASSERT_TRUE(alpha && beta);
  ASSERT_TRUE(Register(*alpha, RegReq(*alpha, k, "alpha")).Error.empty());
  ASSERT_TRUE(Register(*beta, RegReq(*beta, k, "beta")).Error.empty());
  // The request always carries the sender's own node key, so a refusal comes from the name, type
  // or value and not from a key that does not match the connection.
  auto set_dns = [&](TestNode& n, const std::string& name, const std::string& type, const std::string& value) {
    return PostJSON(n, "POST", "/machine/set-dns",
                    corvcfg::SetDNSRequest{.Version = 148, .NodeKey = n.node.Public(), .Name = name, .Type = type,
                                           .Value = value});
  };
  const std::string beta_name = "_acme-challenge.beta.devnet.corvnet.invalid";
  // Beta's record is set first, so that there is something to overwrite and the store holds
  // exactly one row while alpha's requests are refused.
  ASSERT_EQ(set_dns(*beta, beta_name, "TXT", "beta-token").status, 200);

  const std::string only_own = "it may set only _acme-challenge.alpha.devnet.corvnet.invalid";
  struct Case {
    std::string name, type, value;
    int status;
    std::string error;
  };
  // The names cover a final dot, a foreign domain and alpha's own name as a mere prefix of a
  // longer one. The A request for beta's host gets 400 and not 403, so the type is judged before
  // the name. The last value is 256 bytes, one past the limit.
  for (const Case& c : std::vector<Case>{
           {beta_name, "TXT", "stolen", 403, beta_name + " is not this node's name; " + only_own},
           {beta_name + ".", "TXT", "stolen", 403, beta_name + ". is not this node's name; " + only_own},
           {"_acme-challenge.example.com", "TXT", "x", 403,
            "_acme-challenge.example.com is not this node's name; " + only_own},
           {"_acme-challenge.alpha.devnet.corvnet.invalid.example.com", "TXT", "x", 403,
            "_acme-challenge.alpha.devnet.corvnet.invalid.example.com is not this node's name; " + only_own},
           {"www.example.com", "TXT", "x", 403, "www.example.com is not this node's name; " + only_own},
           {"beta.devnet.corvnet.invalid", "A", "100.64.0.9", 400, "only TXT records are accepted"},
           {"alpha.devnet.corvnet.invalid", "AAAA", "fd7a:115c:a1e0::9", 400, "only TXT records are accepted"},
           {"_acme-challenge.alpha.devnet.corvnet.invalid", "TXT", std::string(256, 'v'), 400,
            "the value is longer than 255 bytes"},
       }) {
    SCOPED_TRACE(c.name + " " + c.type);
    const Answer a = set_dns(*alpha, c.name, c.type, c.value);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, "set-dns: " + c.error + "\n");
  }
  // Nothing changed: beta's record alone, with its value, and only it was
  // forwarded.
  Result<std::vector<DNSRecord>> recs = h->store->ListDNSRecords();
  ASSERT_TRUE(recs.ok());
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ(recs->at(0).Name, beta_name);
  EXPECT_EQ(recs->at(0).Value, "beta-token");
  // The row must still belong to beta: a refused request may change neither the value nor the
  // owner.
  EXPECT_EQ(recs->at(0).Node, h->store->NodeByNodeKey(beta->node.Public())->ID);
  {
    MutexLock lk(sent_mu);
    // One entry, from beta's accepted request, shows that the eight refused ones never reached the
    // sink.
    EXPECT_EQ(sent, std::vector<std::string>{beta_name});
  }

  // Its own, in any case and with the final dot, is taken.
  EXPECT_EQ(set_dns(*alpha, "_ACME-Challenge.Alpha.devnet.corvnet.invalid.", "TXT", "alpha-token").status, 200);
  // Alpha's record is added beside beta's, so the count goes from 1 to 2.
  EXPECT_EQ(h->store->ListDNSRecords()->size(), 2u);
}

// Registrations without an auth key keep a few pending logins per machine:
// the newest ones, whose login pages still work.
TEST(DevControlHostileClient, RegistrationsWithoutAKeyKeepAFewLoginsPerMachine) {
  auto h = StartHarness({});
  ASSERT_TRUE(h);
  auto n = NewTestNode(*h);
  auto other = NewTestNode(*h);
  ASSERT_TRUE(n && other);
  // The other machine's login is made first and is therefore the oldest. It would be the first to
  // go if the limit counted all machines together.
  EXPECT_FALSE(Register(*other, RegReq(*other)).AuthURL.empty());
  std::vector<std::string> urls;
  for (int i = 0; i < 20; i++) {
    // A new node key under the same machine key makes each turn a separate login of one machine.
    // Of the 20 made, the 16 oldest must be dropped and 4 kept.
    n->node = key::NewNode();
    const corvcfg::RegisterResponse r = Register(*n, RegReq(*n));
    ASSERT_FALSE(r.AuthURL.empty());
    urls.push_back(r.AuthURL);
  }
  Result<std::vector<LoginRecord>> logins = h->store->ListLogins(h->server->Now());
  ASSERT_TRUE(logins.ok());
  size_t mine = 0;
  for (const LoginRecord& l : *logins) mine += l.Machine == n->machine.Public();
  EXPECT_EQ(mine, 4u);
  EXPECT_EQ(logins->size(), 5u);  // the other machine's too
  // Each login address is this prefix followed by the token, and LoginPage takes the token alone.
  const std::string prefix = h->URL() + "/login/";
  // The first login was pushed out by later ones and its page is gone; the last one is still
  // pending and can be opened.
  EXPECT_EQ(h->server->LoginPage(urls.front().substr(prefix.size())).first, 404);
  EXPECT_EQ(h->server->LoginPage(urls.back().substr(prefix.size())).first, 200);
}

// A node's Hostinfo changes reach its peers at most once an interval: the
// first at once, the ones after it as one record, the latest, when the
// interval ends. One above the size cap is refused and changes nothing.
TEST(DevControlHostileClient, HostinfoIsCappedInSizeAndPacedToThePeers) {
  // Fake time moves only when the test advances it, so the two-second interval cannot run out
  // between the reports however slow the machine is.
  auto clock = qvtime::FakeClock::New();
  constexpr Duration kInterval = 2 * kSecond;
  auto h = StartHarness({.batch = Duration{}, .hostinfo_interval = kInterval, .clock = clock});
  ASSERT_TRUE(h);
  std::optional<PollingPair> pair = StartPollingPair(*h);
  ASSERT_TRUE(pair);
  auto& b = pair->b;
  auto& sa = pair->sa;
  // Sends a map request that leaves the peers out and carries a complete Hostinfo. Only the OS
  // version differs between calls, so that string tells which report a peer's record came from.
  auto report = [&](const std::string& os_version) {
    corvcfg::MapRequest lite = PollReq(*b, false);
    lite.OmitPeers = true;
    corvcfg::Hostinfo hi;
    hi.Hostname = "b";
    hi.OSVersion = os_version;
    lite.Hostinfo = hi;
    return PostJSON(*b, "POST", "/machine/map", lite);
  };
  // Waits for the next change and insists on exactly one full peer record. Anything else comes
  // back as a phrase, which then shows up in the failed comparison.
  auto next_os_version = [&]() -> std::string {
    Result<corvcfg::MapResponse> r = sa->NextChange();
    if (!r.ok() || !r->PeersChanged || r->PeersChanged->size() != 1) return "no full record";
    const auto& peer = (*r->PeersChanged)[0];
    return peer->Hostinfo.Valid() ? peer->Hostinfo->OSVersion : "no Hostinfo";
  };

  ASSERT_EQ(report("v1").status, 200);
  // Reading the first record without advancing the clock shows that it was not held back. It also
  // clears the stream, so the next change read belongs to the later reports.
  EXPECT_EQ(next_os_version(), "v1");
  ASSERT_EQ(report("v2").status, 200);
  ASSERT_EQ(report("v3").status, 200);
  // The OS version alone is as long as the cap, so the JSON around it takes the Hostinfo over.
  // Sent after v3, it would replace v3 as the latest if it were accepted.
  const Answer big = report(std::string(kMaxHostinfoBytes, 'x'));
  EXPECT_EQ(big.status, 400);
  EXPECT_TRUE(big.body.starts_with("bad map request: Hostinfo of 327") &&
              big.body.ends_with(Sprintf(" bytes, at most %d\n", kMaxHostinfoBytes)))
      << big.body;
  clock->Advance(kInterval);
  // Had each report been sent on its own, v2 would arrive here. Getting v3 shows that the two were
  // merged and that the oversized one left no trace.
  EXPECT_EQ(next_os_version(), "v3");
  EXPECT_EQ(h->store->NodeByNodeKey(b->node.Public())->Hostinfo->OSVersion, "v3");
}

// A TCP connection from `source` (an address of the loopback net) to `to`;
// -1 on failure.
int ConnectFrom(const char* source, const netip::AddrPort& to) {
  return nstest::ConnectTCP4(source, to.addr().String(), to.port());
}

// Whatever the server sends on fd until it hangs up.
std::string ReadUntilClosed(int fd) {
  std::string got;
  char buf[4096];
  // Stops at 0, an orderly close, and at -1, an error such as a reset. A connection dropped
  // without an answer gives an empty string either way.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

// The server on a service of its own: the limiter and timeouts are the
// test's.
struct CappedService {
  basetest::TempDir state{"devcontrol-caps"};
  std::string dir;
  std::unique_ptr<SqliteStore> store;
  std::unique_ptr<Server> server;
  std::unique_ptr<Service> svc;
  connlimit::Limiter limiter;

  CappedService(ServerOptions so, connlimit::Limits limits, Duration handshake_timeout = 10 * kSecond)
      : dir(state.str()), limiter("devnet-control", limits) {
    store = *SqliteStore::Open(dir, logger::Discard);
    Result<devca::ServerCert> cert = devca::LoadOrCreateServerCert(
        dir, {.host_name = "localhost", .addrs = {netip::MustParseAddr("127.0.0.1")}});
    HV_CHECK(cert.ok(), "cert");
    server = *Server::New(*store, std::move(so));
    svc = *Service::Start(*server, {.addr = netip::MustParseAddr("127.0.0.1"),
                                    .certificate = std::make_shared<tlsconn::KeyPair>(
                                        *tlsconn::KeyPair::FromPEM(cert->chain_pem, cert->key_pem)),
                                    .tls_handshake_timeout = handshake_timeout,
                                    .limiter = limiter});
  }
  ~CappedService() {
    // The service goes first, then the server it was started on, then the store under that. This
    // body runs before any member is destroyed, so the limiter and the directory are still there
    // meanwhile.
    svc.reset();
    server.reset();
    store.reset();
  }
  // Waits until the limiter holds n connections; false after 30 s.
  bool WaitActive(size_t n) const {
    // Connections are counted and released on the server's side, some time after the client's call
    // returns, so the count is polled. It must equal n exactly; a higher count keeps waiting.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); limiter.Active() != n;) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // A client with keys of its own, pointed at this service's plain HTTP port. It is not registered
  // yet.
  std::unique_ptr<TestNode> Node() {
    auto n = std::make_unique<TestNode>();
    qv2021::ClientOpts o;
    o.ServerURL = "http://" + svc->HTTPAddr().String();
    o.PrivKey = n->machine;
    o.ServerPubKey = server->NoiseKey();
    o.Dialer = std::make_shared<qvdial::Dialer>();
    o.Dialer->SetNetMon(netmon::Monitor::NewStatic());
    o.Logf = logger::Discard;
    n->client = *qv2021::NewClient(o);
    return n;
  }
  // The Noise channel, upgraded and then left silent.
  Result<std::shared_ptr<controlhttp::ClientConn>> SilentNoise() {
    controlhttp::Dialer d;
    d.Hostname = "127.0.0.1";
    d.HTTPPort = std::to_string(svc->HTTPAddr().port());
    d.HTTPSPort = "none";
    d.MachineKey = key::NewMachine();
    d.ControlKey = server->NoiseKey();
    d.ProtocolVersion = 148;
    d.NetMon = netmon::Monitor::NewStatic();
    // The context bounds the dial and is cancelled as soon as that returns; the connection is
    // handed to the caller, who keeps it open by holding the result.
    auto [ctx, cancel] = WithTimeout(Background(), kTestTimeout);
    Result<std::shared_ptr<controlhttp::ClientConn>> c = d.Dial(ctx);
    cancel();
    return c;
  }
};

// Connections past the per-source cap are refused at once, whether those
// holding the slots were upgraded to Noise or not, while another source is
// served; once they go the tasks they held are gone too.
TEST(DevControlHostileClient, ConnectionsPastThePerSourceCapAreRefused) {
  // Read before the service exists. The inner block then destroys the service, clients and store,
  // so that the count at the end can be compared with this one.
  const int64_t tasks_before = runtimetest::TaskBaseline();
  {
    // The total of 64 is never approached, so a refusal can only come from the limit of 4 for one
    // source.
    CappedService s({}, {.max_total = 64, .max_per_source = 4});
    std::vector<std::unique_ptr<TestNode>> nodes;
    for (int i = 0; i < 2; i++) {
      nodes.push_back(s.Node());
      EXPECT_FALSE(Register(*nodes.back(), RegReq(*nodes.back())).AuthURL.empty());
    }
    std::vector<int> idle;
    for (int i = 0; i < 2; i++) idle.push_back(ConnectFrom("127.0.0.1", s.svc->HTTPAddr()));
    // Two Noise clients and two idle sockets fill the four slots. Without this wait the fifth
    // connection might be counted ahead of an idle one and be served.
    ASSERT_TRUE(s.WaitActive(4)) << s.limiter.Active();

    const int past = ConnectFrom("127.0.0.1", s.svc->HTTPAddr());
    ASSERT_GE(past, 0);
    // The request asks for the connection to be closed, so that reading to the end also finishes
    // for the one that is served.
    const std::string key_req = "GET /key?v=148 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)send(past, key_req.data(), key_req.size(), MSG_NOSIGNAL);
    // The connect itself succeeds, as the kernel completes it; the refusal shows as a close with
    // no bytes. The send's result is ignored because the server may already have hung up, and
    // MSG_NOSIGNAL keeps that from raising SIGPIPE.
    EXPECT_EQ(ReadUntilClosed(past), "");
    close(past);
    EXPECT_EQ(s.limiter.Refused(), 1u);

    const int served = ConnectFrom("127.0.0.2", s.svc->HTTPAddr());
    ASSERT_GE(served, 0);
    ASSERT_EQ(send(served, key_req.data(), key_req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(key_req.size()));
    // The same request from the second address gets its answer while all four slots of the first
    // are still held.
    EXPECT_TRUE(ReadUntilClosed(served).starts_with("HTTP/1.1 200 OK\r\n"));
    close(served);
    for (int fd : idle) close(fd);
  }
  // Tasks may still be finishing after the service is gone, so the count gets up to 30 s to come
  // back to the baseline.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); LiveTasks() > tasks_before;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << LiveTasks() - tasks_before << " tasks left";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A connection that sends nothing is closed within the idle timeout: plain
// HTTP, TLS before its handshake, Noise before HTTP/2 starts, and Noise with
// HTTP/2 but no request.
TEST(DevControlHostileClient, ConnectionsThatSendNothingAreClosed) {
  constexpr Duration kIdle = 300 * kMillisecond;
  // The same 300 ms serves as the idle timeout and as the TLS handshake timeout, so all four cases
  // can be held to one figure.
  CappedService s({.idle_timeout = kIdle}, connlimit::kControl, kIdle);
  // Times from before the connection is opened until the limiter holds none. The lower bound shows
  // that the timeout closed it and not an early refusal; the only upper bound is WaitActive's 30
  // s.
  auto closed_within = [&](const char* what, const std::function<void()>& open) {
    const auto start = std::chrono::steady_clock::now();
    open();
    EXPECT_TRUE(s.WaitActive(0)) << what;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("%s: closed after %lld ms (idle timeout %lld ms)\n", what, static_cast<long long>(took.count()),
                static_cast<long long>(kIdle / kMillisecond));
    EXPECT_GE(took.count(), kIdle / kMillisecond) << what;
  };
  closed_within("plain HTTP", [&] {
    const int fd = ConnectFrom("127.0.0.1", s.svc->HTTPAddr());
    // Makes sure the connection was counted. Otherwise the later wait for zero could pass before
    // the server had taken it in.
    ASSERT_TRUE(s.WaitActive(1));
    EXPECT_EQ(ReadUntilClosed(fd), "");
    close(fd);
  });
  closed_within("TLS", [&] {
    const int fd = ConnectFrom("127.0.0.1", s.svc->TLSAddr());
    ASSERT_TRUE(s.WaitActive(1));
    // No handshake byte is ever sent, so this close comes from the handshake timeout and not from
    // the HTTP loop.
    EXPECT_EQ(ReadUntilClosed(fd), "");
    close(fd);
  });
  // Kept outside the lambda so that the client's end stays open during the wait and the close has
  // to come from the server.
  std::shared_ptr<controlhttp::ClientConn> noise;
  closed_within("Noise without HTTP/2", [&] {
    Result<std::shared_ptr<controlhttp::ClientConn>> c = s.SilentNoise();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    noise = *c;
  });
  std::unique_ptr<TestNode> n;
  closed_within("Noise with HTTP/2 and no request", [&] {
    n = s.Node();
    // The registration starts HTTP/2 and completes; after it the connection stays open with no
    // request on it, which is the state under test.
    EXPECT_FALSE(Register(*n, RegReq(*n)).AuthURL.empty());
  });
}

}  // namespace
}  // namespace halvern::devcontrol
