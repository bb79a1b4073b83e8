/*
 * Tests Direct's construction, setters, key fetch and Noise client handling, together with the key
 * loader and the interception detector it relies on. DirectParts supplies valid options and
 * captures the log, so tests can also check what was or was not logged. KeyServer and
 * DroppingListener are real loopback listeners: one serves configurable key answers, the other
 * makes fetches fail after a successful connect. An Error is true when it holds a failure, so
 * EXPECT_FALSE on a call returning one asserts success.
 */
#include "control/controlclient/direct.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "control/controlclient/server_keys.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "hostinfo/hostinfo.h"
#include "net/httpserve/httpserve.h"
#include "net/netio/socket.h"
#include "net/netmon/monitor.h"

namespace halvern::controlclient {
namespace {

using ::testing::HasSubstr;

// The parts every Direct needs, and a log that tests can read.
struct DirectParts {
  // The log function captures this, so a DirectParts must outlive every Direct made from its
  // options. The tests declare it before the Direct, which makes it the last of the two to be
  // destroyed.
  DirectParts() {
    dialer->SetNetMon(netmon::Monitor::NewStatic());
    opts.ServerURL = "https://control.test";
    opts.GetMachinePrivateKey = [] { return Result<key::MachinePrivate>(key::NewMachine()); };
    opts.Dialer = dialer;
    opts.Bus = bus;
    opts.HealthTracker = tracker;
    opts.Logf = logger::FromLines([this](std::string_view line) {
      MutexLock lk(mu);
      lines.emplace_back(line);
    });
  }
  // Hands over the lines and empties the store, so each call returns just what was logged since
  // the one before. Tests also call it and ignore the result to discard earlier output.
  std::vector<std::string> Lines() {
    MutexLock lk(mu);
    return std::exchange(lines, {});
  }

  std::shared_ptr<eventbus::Bus> bus = eventbus::Bus::New();
  health::Tracker tracker = health::NewTracker(bus);
  std::shared_ptr<qvdial::Dialer> dialer = std::make_shared<qvdial::Dialer>();
  Options opts;
  Mutex mu;
  std::vector<std::string> lines HV_GUARDED_BY(mu);
};

// Adds one option at a time, so each step still lacks everything checked later, which pins the
// order. Bus is never set: the missing monitor has to be reported first, because a missing Bus is
// fatal rather than an error.
TEST(NewDirect, ErrorsInOrder) {
  Options o;
  EXPECT_EQ(NewDirect(o).error().Message(), "controlclient.New: no server URL specified");
  o.ServerURL = "https://control.test";
  EXPECT_EQ(NewDirect(o).error().Message(), "controlclient.New: no GetMachinePrivateKey specified");
  o.GetMachinePrivateKey = [] { return Result<key::MachinePrivate>(key::NewMachine()); };
  EXPECT_EQ(NewDirect(o).error().Message(), "controlclient.New: no Dialer specified");
  o.Dialer = std::make_shared<qvdial::Dialer>();
  EXPECT_EQ(NewDirect(o).error().Message(), "controlclient.New: Dialer has nil NetMon");
}

TEST(NewDirect, ConsecutiveClientIDsAndDefaults) {
  DirectParts p;
  // Without a description NewDirect takes the branch that describes the running host.
  p.opts.Hostinfo.reset();
  std::shared_ptr<Direct> a = *NewDirect(p.opts);
  std::shared_ptr<Direct> b = *NewDirect(p.opts);
  // Holds only while nothing else creates a control client between the two calls.
  EXPECT_EQ(b->controlClientID(), a->controlClientID() + 1);
  EXPECT_FALSE(a->panicOnUse());
  // A fresh description of this host was stored: the same one is no change.
  EXPECT_TRUE(a->SetHostinfo(corvcfg::Hostinfo{}));
  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(b->Close());
}

TEST(NewDirect, DefaultServiceIsRecognisedByHost) {
  // With an empty default host namesDefaultControlHost returns false for every URL, so the checks
  // below would say nothing about matching.
  ASSERT_FALSE(defaultControlHost().empty());
  EXPECT_TRUE(namesDefaultControlHost("https://" + defaultControlHost() + "/"));
  EXPECT_FALSE(namesDefaultControlHost("https://control.test"));
}

TEST(Direct, SettersReportChanges) {
  DirectParts p;
  corvcfg::Hostinfo hi;
  hi.Hostname = "box";
  p.opts.Hostinfo = hi;  // no NetInfo
  std::shared_ptr<Direct> d = *NewDirect(p.opts);
  // Discards the lines logged during construction, such as the first HostInfo line, so the next
  // checks see only what the setters write.
  p.Lines();

  corvcfg::Hostinfo with_net = hi;
  with_net.NetInfo = corvcfg::NetInfo{};
  with_net.NetInfo->LinkType = "wired";
  EXPECT_FALSE(d->SetHostinfo(with_net));  // only NetInfo differs
  EXPECT_TRUE(p.Lines().empty());
  with_net.Hostname = "box2";
  // The name differs now, so the same call that was silent above stores the value and writes
  // exactly one line.
  EXPECT_TRUE(d->SetHostinfo(with_net));
  EXPECT_THAT(p.Lines(), ::testing::ElementsAre(HasSubstr("[v1] HostInfo: {")));

  EXPECT_TRUE(d->SetNetInfo(*with_net.NetInfo));  // the first
  EXPECT_FALSE(d->SetNetInfo(*with_net.NetInfo));

  const corvcfg::Endpoint e1{netip::MustParseAddrPort("1.2.3.4:5"), corvcfg::EndpointLocal};
  const corvcfg::Endpoint e2{netip::MustParseAddrPort("5.6.7.8:9"), corvcfg::EndpointSTUN};
  EXPECT_TRUE(d->SetEndpoints({e1, e2}));
  EXPECT_FALSE(d->SetEndpoints({e1, e2}));
  // The comparison goes position by position, so swapping the two entries is a change.
  EXPECT_TRUE(d->SetEndpoints({e2, e1}));
  // Same address as the stored second entry but another type: both parts of an endpoint take part
  // in the comparison.
  EXPECT_TRUE(d->SetEndpoints({e2, {e1.Addr, corvcfg::EndpointSTUN}}));

  EXPECT_TRUE(d->SetQKAHead("head1"));
  EXPECT_FALSE(d->SetQKAHead("head1"));
  // The stored flag starts out false, so reporting false first changes nothing.
  EXPECT_FALSE(d->SetIPForwardingBroken(false));
  EXPECT_TRUE(d->SetIPForwardingBroken(true));
  EXPECT_FALSE(d->Close());
}

// Fails the first Close and succeeds from the second on; the counter shows how often Direct really
// reached it.
class FailingCloseNoise final : public NoiseClient {
 public:
  Result<httpclient::Response> Do(httpclient::Request) override { return Error::New("unused"); }
  Error Close() override { return ++closes == 1 ? Error::New("close failed") : Error(); }
  std::atomic<int> closes{0};
};

TEST(Direct, FailingNoiseCloseKeepsTheClient) {
  DirectParts p;
  auto noise = std::make_shared<FailingCloseNoise>();
  p.opts.NoiseTestClient = noise;
  std::shared_ptr<Direct> d = *NewDirect(p.opts);
  EXPECT_FALSE(d->serverKeys().second.IsZero());  // a stand-in key comes with it
  // The count runs 1 for this failing call and 2 for the next, which succeeds and drops the
  // client. The third Close finds no client, so the total stays at 2.
  EXPECT_EQ(d->Close().Message(), "close failed");
  EXPECT_FALSE(d->Close());  // the client was still there
  EXPECT_FALSE(d->Close());  // and now it is gone
  EXPECT_EQ(noise->closes, 2);
}

// A key server on loopback: answers /key with `answer` and `status`, and
// counts the fetches.
class KeyServer {
 public:
  KeyServer() {
    // Port 0 lets the system pick a free port, so tests running at the same time do not collide.
    Result<std::shared_ptr<netio::Listener>> ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    srv_ = std::make_unique<httpserve::Server>(*ln, [this](httpapi::ResponseWriter& w, const httpapi::Request& r) {
      ++fetches;
      // The handler takes mu while it answers, so a test must release mu before it starts a fetch;
      // holding it across the request would deadlock.
      MutexLock lk(mu);
      seen_path = r.path + "?" + r.raw_query;
      w.WriteHeader(status);
      w.Write(answer);
    });
  }
  // Plain HTTP works here only because the address is loopback; the loader refuses it for other
  // hosts.
  std::string URL() const { return "http://" + srv_->Addr().String(); }

  Mutex mu;
  std::string answer HV_GUARDED_BY(mu);
  int status HV_GUARDED_BY(mu) = 200;
  std::string seen_path HV_GUARDED_BY(mu);
  std::atomic<int> fetches{0};

 private:
  // Declared last and so destroyed first, while the mutex and the answer its handler uses still
  // exist.
  std::unique_ptr<httpserve::Server> srv_;
};

// The same key as kLegacy without the "mkey:" prefix, for the answer that is bare hex instead of
// JSON.
const std::string kKeyHex(64, 'a');
const std::string kLegacy = "mkey:" + std::string(64, 'a');
const std::string kNoise = "mkey:" + std::string(64, 'b');

TEST(LoadServerPubKeys, Answers) {
  KeyServer ks;
  httpclient::Transport t;
  struct Case {
    std::string name;
    std::string answer;
    int status;
    std::string legacy, noise;  // texts of the keys, "" for zero
    std::string error;          // a part of the error text
  };
  // An absent key does not print as an empty string, so the expected text is taken from a zero
  // key.
  const std::string zero = key::MachinePublic().String();
  // The table covers JSON with one or both keys, bare hex, which counts as a legacy key, and four
  // kinds of failure or limits. The 70000-byte answer exceeds the 65536-byte limit and must be
  // refused for its size, before its content matters.
  const Case cases[] = {
      {"both", Sprintf(R"({"legacyPublicKey":"%s","publicKey":"%s"})", kLegacy, kNoise), 200, kLegacy, kNoise, ""},
      {"legacy only", Sprintf(R"({"legacyPublicKey":"%s"})", kLegacy), 200, kLegacy, zero, ""},
      {"bare hex", kKeyHex, 200, kLegacy, zero, ""},
      {"too long", std::string(70000, 'x'), 200, "", "",
       "fetch control key response: response body too large: limit 65536 bytes"},
      {"not found", "nope", 404, "", "", "fetch control key: 404 Not Found"},
      {"neither form", "zz", 200, "", "", "\n"},
  };
  for (const Case& c : cases) {
    {
      // Locked only while the next answer is set up, since the handler needs the same mutex during
      // the fetch below.
      MutexLock lk(ks.mu);
      ks.answer = c.answer;
      ks.status = c.status;
    }
    Result<corvcfg::OverTLSPublicKeyResponse> r = loadServerPubKeys(Background(), t, ks.URL());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->LegacyPublicKey.String(), c.legacy) << c.name;
      EXPECT_EQ(r->PublicKey.String(), c.noise) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_THAT(r.error().Message(), HasSubstr(c.error)) << c.name;
    }
  }
  MutexLock lk(ks.mu);
  EXPECT_EQ(ks.seen_path, "/key?v=148");
}

// Expects the refusal itself and not a dial or lookup error, which shows that the scheme and host
// are judged before connecting. The host check is exact: "localhost.example" starts with a
// loopback name and still does not count.
TEST(LoadServerPubKeys, RefusesPlainHTTPBeyondThisMachine) {
  httpclient::Transport t;
  Result<corvcfg::OverTLSPublicKeyResponse> r = loadServerPubKeys(Background(), t, "http://control.example");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), R"(refusing to fetch control key over plain HTTP from "http://control.example")");
  for (std::string_view host : {"localhost", "127.0.0.1", "::1"}) EXPECT_TRUE(isLoopbackHost(host)) << host;
  for (std::string_view host : {"localhost.example", "10.0.0.1", "ip6-localhost"}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

// Keys are fetched until a legacy key is known, and stored; the server URL
// loses its trailing slashes.
TEST(Direct, FetchesServerKeysUntilALegacyKeyIsKnown) {
  KeyServer ks;
  DirectParts p;
  // The two slashes must be gone by the time of the request; seen_path below would otherwise not
  // begin with a single "/key".
  p.opts.ServerURL = ks.URL() + "//";
  p.opts.HTTPTestClient = std::make_shared<httpclient::Transport>();
  std::shared_ptr<Direct> d = *NewDirect(p.opts);
  {
    MutexLock lk(ks.mu);
    // Only a Noise key, so both of the next two calls reach the server and the count becomes 2.
    ks.answer = Sprintf(R"({"publicKey":"%s"})", kNoise);
  }
  ASSERT_FALSE(d->fetchServerKeys(Background()));
  ASSERT_FALSE(d->fetchServerKeys(Background()));
  EXPECT_EQ(ks.fetches, 2);  // no legacy key yet: asked again
  EXPECT_EQ(d->serverKeys().second.String(), kNoise);
  {
    MutexLock lk(ks.mu);
    EXPECT_EQ(ks.seen_path, "/key?v=148");
    ks.answer = kKeyHex;
  }
  // This fetch is the third and brings a legacy key; the call after it returns without a request,
  // so the count stays at 3.
  ASSERT_FALSE(d->fetchServerKeys(Background()));
  ASSERT_FALSE(d->fetchServerKeys(Background()));
  EXPECT_EQ(ks.fetches, 3);
  EXPECT_EQ(d->serverKeys().first.String(), kLegacy);
  EXPECT_TRUE(d->serverKeys().second.IsZero());  // each answer replaces both
  EXPECT_FALSE(d->Close());
}

TEST(Direct, ConcurrentFirstCallersCreateOneNoiseClient) {
  KeyServer ks;
  DirectParts p;
  p.opts.ServerURL = ks.URL();
  p.opts.HTTPTestClient = std::make_shared<httpclient::Transport>();
  std::shared_ptr<Direct> d = *NewDirect(p.opts);
  // No fetch has happened yet, so the Noise key is still zero and creation is refused.
  Result<std::shared_ptr<NoiseClient>> none = d->getNoiseClient();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "zero serverNoiseKey");
  {
    MutexLock lk(ks.mu);
    ks.answer = Sprintf(R"({"legacyPublicKey":"%s","publicKey":"%s"})", kLegacy, kNoise);
  }
  ASSERT_FALSE(d->fetchServerKeys(Background()));
  p.Lines();

  // One slot per task, sized beforehand: the tasks write to different elements, so the vector
  // needs no lock.
  std::vector<std::shared_ptr<NoiseClient>> got(8);
  {
    // The group lives in its own block so that it is finished before the slots are compared.
    TaskGroup g;
    for (auto& slot : got) {
      g.Go("noise-client", [&d, &slot] { slot = *d->getNoiseClient(); });
    }
  }
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
  std::vector<std::string> lines = p.Lines();
  // Callers either join the running creation or find the stored client; in both cases the creation
  // line appears once for the eight of them.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[v1] creating new noise client"), 1);

  // Close drops it; the next use makes a new one.
  EXPECT_FALSE(d->Close());
  Result<std::shared_ptr<NoiseClient>> again = d->getNoiseClient();
  ASSERT_TRUE(again.ok());
  // got still holds the old client, so its address cannot be reused and unequal pointers prove a
  // new object.
  EXPECT_NE(*again, got[0]);
  EXPECT_FALSE(d->Close());
}

// A listener that takes connections and drops them.
class DroppingListener {
 public:
  // A failed listen leaves ln_ null. Callers have to check ok() before port(), which dereferences
  // it.
  explicit DroppingListener(const std::string& at) {
    Result<std::shared_ptr<netio::Listener>> ln = netio::ListenTCP(netip::MustParseAddrPort(at));
    if (!ln.ok()) return;
    ln_ = *ln;
    // The task holds its own reference to the listener and does not touch this object. Its loop
    // ends at the first Accept that fails, which the destructor brings about by closing the
    // listener.
    task_ = Go("dropping-accept", [ln = ln_] {
      for (Result<std::shared_ptr<netio::Conn>> c = ln->Accept(); c.ok(); c = ln->Accept()) (void)(*c)->Close();
    });
  }
  ~DroppingListener() {
    if (ln_) (void)ln_->Close();
  }
  bool ok() const { return ln_ != nullptr; }
  uint16_t port() const { return ln_->LocalAddr().ip.port(); }

 private:
  std::shared_ptr<netio::Listener> ln_;
  Task task_;
};

TEST(ScreenTime, LoopbackToLoopbackMarksOnlyForAnotherHost) {
  DroppingListener l("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const std::string addr = Sprintf("127.0.0.1:%d", l.port());
  // Dials the literal address without any lookup, so the host handed to the detector and the
  // address really connected to can be chosen apart.
  netx::DialFunc tcp = [](const Context& ctx, const std::string&, const std::string& a) {
    return netio::DialTCP(ctx, netip::MustParseAddrPort(a));
  };
  for (const auto& [host, want] : std::vector<std::pair<std::string, bool>>{
           {"control.example", true}, {"localhost", false}, {"127.0.0.1", false}}) {
    auto [dial, flag] = makeScreenTimeDetectingDialFunc(tcp, host);
    ASSERT_TRUE(dial(Background(), "tcp", addr).ok());
    EXPECT_EQ(flag->load(), want) << host;
    flag->store(!want);
    netx::DialFunc failing = [](const Context&, const std::string&, const std::string&) {
      return Result<std::shared_ptr<netio::Conn>>(Error::New("no route"));
    };
    auto [fails, flag2] = makeScreenTimeDetectingDialFunc(failing, host);
    // Set beforehand, so that a failing dial which reset the flag would be noticed.
    flag2->store(true);
    EXPECT_FALSE(fails(Background(), "tcp", addr).ok());
    EXPECT_TRUE(flag2->load()) << "a failed dial leaves the flag";
  }
}

// Through the real HTTPS client. This machine's own name is not loopback
// by itself, yet it resolves to a loopback address (Debian's 127.0.1.1, for
// one), so its connection runs from loopback to loopback and the failed
// fetch raises the warning; a failed fetch to 127.0.0.1 clears it.
TEST(ScreenTime, WarningRaisedAndClearedByKeyFetch) {
  const std::string self = hostinfo::Hostname();
  Result<std::vector<netip::Addr>> ips = netio::DefaultSystemResolver()->LookupNetIP(Background(), self);
  // Whether the host's own name maps to loopback depends on the machine's setup, so the test skips
  // itself where the first address is something else.
  if (self.empty() || !ips.ok() || ips->empty() || !ips->front().IsLoopback()) {
    GTEST_SKIP() << "this machine's name " << self << " does not resolve to a loopback address";
  }
  DroppingListener named_ln(netip::AddrPort(ips->front(), 0).String());
  DroppingListener literal_ln("127.0.0.1:0");
  ASSERT_TRUE(named_ln.ok() && literal_ln.ok());
  DirectParts p;
  // The URL carries the name and not the address, so the detector compares a non-loopback host
  // with a loopback connection. HTTPTestClient stays unset, which makes NewDirect build the real
  // client with its detector.
  p.opts.ServerURL = Sprintf("https://%s:%d", self, named_ln.port());
  std::shared_ptr<Direct> named = *NewDirect(p.opts);
  p.opts.ServerURL = Sprintf("https://127.0.0.1:%d", literal_ln.port());
  std::shared_ptr<Direct> literal = *NewDirect(p.opts);

  // The listener accepts and drops the connection, so the dial succeeds and sets the flag, and
  // then the fetch fails: the combination that raises the warning.
  EXPECT_TRUE(named->fetchServerKeys(Background()));
  EXPECT_TRUE(p.tracker.IsUnhealthy(ScreenTimeWarnable()));
  // Fails in the same way, but its flag stays unset. Both clients report to the one tracker in p,
  // so this failure clears the warning raised by the other.
  EXPECT_TRUE(literal->fetchServerKeys(Background()));
  EXPECT_FALSE(p.tracker.IsUnhealthy(ScreenTimeWarnable()));
  EXPECT_FALSE(named->Close());
  EXPECT_FALSE(literal->Close());
}

}  // namespace
}  // namespace halvern::controlclient
