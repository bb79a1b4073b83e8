/*
 * Checks the forwarder at two levels: single exchanges with one upstream through sendOne or send,
 * and whole queries through forward, which adds route choice and the rules for total failure.
 * Scripted upstreams misbehave according to a mode name, and their stop() returns how many queries
 * came over each transport, so a test can also prove that something was not asked. Unusual answer
 * sizes serve as markers that tell an upstream's message from one built by the forwarder. The
 * route and delay tables are checked as plain functions without sockets, and the forward log
 * through its page handler.
 */
#include "net/dns/resolver/forwarder.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "envknob/envknob.h"
#include "health/health.h"
#include "net/dns/resolver/forwarder_test_util.h"
#include "net/dns/resolver/fwd_log.h"
#include "net/dns/resolver/stub_upstream_test_util.h"
#include "net/dns/resolver/wire_size.h"
#include "net/dnsmessage/parser.h"
#include "util/cloudenv/cloudenv.h"
#include "build_paths.h"

namespace halvern::resolver {
namespace {

using fwdtest::Bytes;
using fwdtest::makeAnswer;
using fwdtest::makeQuery;
using fwdtest::res;
using fwdtest::ScriptedUpstream;
using ForwarderTest = fwdtest::ForwarderTest;

// Nonzero, so it differs from the id that EmptyTCPAnswer uses for its special case.
constexpr uint16_t kID = 0x4242;

// `size` is the length of the stub's answer in bytes. In "truncated" mode it is the length of the
// whole answer over TCP, while the UDP one stays at 40 bytes.
ScriptedUpstream stub(const std::string& mode, size_t size = 60) {
  return ScriptedUpstream(STUB_UPSTREAM_SCRIPT, mode, size);
}

// The parse result is dereferenced unchecked, so `msg` must hold at least a complete DNS header.
dnsmessage::Header headerOf(const Bytes& msg) {
  dnsmessage::Parser p;
  return *p.Start(msg);
}

TEST_F(ForwarderTest, UDPAnswerRules) {
  struct Case {
    const char* mode;
    size_t size;
    // The UDP payload size advertised in the query; nullopt sends a query without EDNS.
    std::optional<uint16_t> edns;
    size_t wantLen;
    bool wantTC;
  };
  // Without EDNS the limit is the classic 512 bytes: an answer of 600 keeps its full length but
  // gains the TC bit. An advertised 1232 covers 600, so the bit stays clear. An answer of 5000
  // exceeds even the advertised 4096 and comes back as kMaxResponseBytes with TC set.
  const Case cases[] = {
      // A bad datagram first, then a good one of 60 bytes.
      {"wrong-id", 60, std::nullopt, 60, false},
      {"foreign-port", 60, std::nullopt, 60, false},
      {"short", 60, std::nullopt, 60, false},
      {"answer", 600, std::nullopt, 600, true},
      {"answer", 600, 1232, 600, false},
      {"answer", 5000, 4096, kMaxResponseBytes, true},
  };
  for (const Case& c : cases) {
    ScriptedUpstream up = stub(c.mode, c.size);
    Result<Bytes> r = sendOne(up.Addr(), makeQuery(kID, "example.com.", c.edns), "udp");
    ASSERT_TRUE(r.ok()) << c.mode << ": " << r.error().Message();
    EXPECT_EQ(r->size(), c.wantLen) << c.mode;
    EXPECT_EQ(hasTC(*r), c.wantTC) << c.mode;
    EXPECT_EQ(headerOf(*r).ID, kID) << c.mode;
    // For a UDP client no TCP attempt is made, not even when the answer ends up marked as
    // truncated.
    EXPECT_EQ(up.stop().tcp, 0) << c.mode;
  }
}

// An upstream's SERVFAIL or REFUSED is a failure to the sender, but the error keeps the raw
// message. AllUpstreamsFailed depends on that: the kept bytes are what the client finally
// receives.
TEST_F(ForwarderTest, UpstreamRefusalsAndFailuresCarryTheAnswer) {
  for (const char* mode : {"servfail", "refused"}) {
    ScriptedUpstream up = stub(mode, 40);
    Result<Bytes> r = sendOne(up.Addr(), makeQuery(kID, "example.com."), "udp");
    ASSERT_FALSE(r.ok());
    const bool refused = std::string(mode) == "refused";
    // Is compares the kind of failure, while As below reaches the concrete error that holds the
    // bytes.
    EXPECT_TRUE(Is(r.error(), refused ? errRefused() : errServerFailure())) << r.error().Message();
    const auto* re = As<rcodeResponseError>(r.error());
    ASSERT_NE(re, nullptr);
    // All 40 bytes the stub sent are there, so the message was kept whole.
    EXPECT_EQ(re->res.size(), 40u);
    EXPECT_EQ(headerOf(re->res).RCode, refused ? dnsmessage::RCode::Refused : dnsmessage::RCode::ServerFailure);
  }
}

TEST_F(ForwarderTest, TruncatedUDPAnswer) {
  // The log tells whether a TCP retry got the whole answer.
  struct Logged {
    // The forwarder may log from the threads of its attempts, so the lines need a lock.
    Mutex mu;
    std::vector<std::string> lines HV_GUARDED_BY(mu);
  };
  // Shared ownership, because the log function lives in the fixture's forwarder, which outlasts
  // the locals of this test body.
  auto logged = std::make_shared<Logged>();
  fwd_->Close();
  fwd_ = newForwarder(logger::FromLines([logged](std::string_view l) {
                        MutexLock lk(logged->mu);
                        logged->lines.emplace_back(l);
                      }),
                      netmon::Monitor::NewStatic(), nullptr, SystemForwarderDialer(), tracker_, nullptr);
  // Picks out both outcomes, "successfully retried via TCP" and "could not retry via TCP", then
  // clears the whole log so that each block below sees only its own lines.
  auto retryLines = [logged] {
    MutexLock lk(logged->mu);
    std::vector<std::string> out;
    for (const std::string& l : logged->lines) {
      if (l.find("via TCP") != std::string::npos) out.push_back(l);
    }
    logged->lines.clear();
    return out;
  };
  {
    // A TCP client gets the whole answer through the TCP attempt.
    ScriptedUpstream up = stub("truncated", 3000);
    Result<Bytes> r = sendOne(up.Addr(), makeQuery(kID, "example.com."), "tcp");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // 3000 bytes can only have come over TCP, since the UDP answer in this mode has 40.
    EXPECT_EQ(r->size(), 3000u);
    EXPECT_FALSE(hasTC(*r));
    // Both attempts start at once; only when the truncated UDP answer was
    // seen before the TCP one won is it a retry worth logging.
    const std::vector<std::string> lines = retryLines();
    ASSERT_LE(lines.size(), 1u);
    if (!lines.empty()) {
      EXPECT_EQ(lines[0], "forward: forwarder.send(\"" + up.Addr() + "\"): successfully retried via TCP");
    }
  }
  {
    // A UDP client gets the truncated answer and asks again itself.
    ScriptedUpstream up = stub("truncated", 3000);
    Result<Bytes> r = sendOne(up.Addr(), makeQuery(kID, "example.com."), "udp");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->size(), 40u);
    EXPECT_TRUE(hasTC(*r));
    // The forwarder leaves the retry to the client, so the stub must have seen no TCP connection
    // and the log must be silent.
    EXPECT_EQ(up.stop().tcp, 0);
    EXPECT_TRUE(retryLines().empty());
  }
  {
    // When the TCP attempt fails, the TCP client still gets the truncated
    // one, and the log says the retry failed.
    ScriptedUpstream up = stub("truncated-refused");
    Result<Bytes> r = sendOne(up.Addr(), makeQuery(kID, "example.com."), "tcp");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE(hasTC(*r));
    EXPECT_EQ(up.stop().tcp, 1);
    const std::vector<std::string> lines = retryLines();
    // Exactly one line here, unlike the first block: TCP cannot win, so the truncated answer is
    // the fallback after a retry known to have failed. The check also guards lines[0].
    ASSERT_EQ(lines.size(), 1u);
    // Only the beginning is compared, because the rest is the text of the underlying error.
    EXPECT_TRUE(lines[0].starts_with("forward: forwarder.send(\"" + up.Addr() + "\"): could not retry via TCP: "))
        << lines[0];
  }
}

// With the switch on, even a TCP client gets the truncated answer. The same stub and query yield
// the whole 3000 bytes in TruncatedUDPAnswer.
TEST_F(ForwarderTest, SkipTCPRetry) {
  envknob::Setenv("QV_DNS_FORWARD_SKIP_TCP_RETRY", "true");
  {
    ScriptedUpstream up = stub("truncated", 3000);
    Result<Bytes> r = sendOne(up.Addr(), makeQuery(kID, "example.com."), "tcp");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE(hasTC(*r));
    EXPECT_EQ(up.stop().tcp, 0);
  }
  {
    // A failed UDP attempt is reported at once, not when the context ends.
    ScriptedUpstream up = stub("refused");
    Result<Bytes> r = sendOne(up.Addr(), makeQuery(kID, "example.com."), "udp");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), errRefused())) << r.error().Message();
    EXPECT_EQ(up.stop().tcp, 0);
  }
  // The variable belongs to the process, so it is reset for the tests that follow.
  envknob::Setenv("QV_DNS_FORWARD_SKIP_TCP_RETRY", "");
}

TEST_F(ForwarderTest, EmptyTCPAnswer) {
  // UDP refuses so that the TCP attempt's own error shows.
  for (uint16_t id : {kID, uint16_t{0}}) {
    // An answer without bytes has no id of its own and counts as id 0. Asked with kID it therefore
    // fails as an id mismatch; asked with 0 it gets past that check and fails for another reason.
    ScriptedUpstream up = stub("tcp-empty");
    Result<Bytes> r = sendOne(up.Addr(), makeQuery(id, "example.com."), "tcp");
    ASSERT_FALSE(r.ok());
    if (id == 0) {
      // Both attempts are refusals.
      EXPECT_EQ(r.error().Message().find("txid"), std::string::npos) << r.error().Message();
    } else {
      EXPECT_TRUE(Is(r.error(), errTxIDMismatch())) << r.error().Message();
    }
    // Shows that the TCP attempt really ran, so the error above is not the UDP refusal alone.
    EXPECT_EQ(up.stop().tcp, 1);
  }
}

// These addresses fail on their form alone, before any upstream is contacted.
TEST_F(ForwarderTest, UnusableResolverAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"tls://dns.example", "tls:// resolvers not supported yet"},
      {"dns.example", "unrecognized resolver type \"dns.example\""},
  };
  for (auto [addr, want] : cases) {
    auto [ctx, cancel] = WithTimeout(Background(), 30 * kSecond);
    const Bytes q = makeQuery(kID, "example.com.");
    // send is called directly here, so the test builds the query object itself. Its id has to
    // match the one inside the packet bytes.
    auto fq = std::make_shared<const forwardQuery>(forwardQuery{kID, q, "udp", {}, std::make_shared<closePool>()});
    Result<Bytes> r = fwd_->send(ctx, fq, resolverAndDelay{res(addr)});
    // Cancelled before the assertions, because a failing ASSERT returns from the test at once.
    cancel();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(want), std::string::npos) << r.error().Message();
  }
}

// When all upstreams fail, the call itself still succeeds and delivers a packet. The cases decide
// whose packet that is: the upstream's own message, or a SERVFAIL built by the forwarder.
TEST_F(ForwarderTest, AllUpstreamsFailed) {
  const Bytes q = makeQuery(kID, "example.com.");
  // The upstream's own message: its padding makes it 77 bytes long, and it
  // is not authoritative as ours are.
  auto expectUpstreams = [](const Bytes& bs, dnsmessage::RCode rcode) {
    // A header and this one question take 12 + 17 = 29 bytes, so a bare reply built here could not
    // reach 77.
    EXPECT_EQ(bs.size(), 77u);
    dnsmessage::Header h = headerOf(bs);
    EXPECT_EQ(h.RCode, rcode);
    EXPECT_FALSE(h.Authoritative);
    EXPECT_EQ(h.ID, kID);
  };
  {
    // Every upstream refused: the upstream's REFUSED answer as it came.
    ScriptedUpstream a = stub("refused", 77), b = stub("refused", 77);
    // The resolvers are passed in directly, so the route table plays no part.
    Result<packet> r = forward(q, {{res(a.Addr())}, {res(b.Addr())}});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    expectUpstreams(r->bs, dnsmessage::RCode::Refused);
  }
  {
    // A refusal and an error of another kind: a SERVFAIL of our own.
    ScriptedUpstream a = stub("refused", 77);
    Result<packet> r = forward(q, {{res(a.Addr())}, {res("tls://dns.example")}});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    dnsmessage::Header h = headerOf(r->bs);
    EXPECT_EQ(h.RCode, dnsmessage::RCode::ServerFailure);
    // The authoritative bit marks the reply as built here; the upstream's messages in the other
    // blocks lack it.
    EXPECT_TRUE(h.Authoritative);
    EXPECT_TRUE(h.Response);
    EXPECT_EQ(h.ID, kID);
  }
  {
    // Upstream SERVFAILs: the upstream's message is passed on.
    ScriptedUpstream a = stub("servfail", 77), b = stub("servfail", 77);
    Result<packet> r = forward(q, {{res(a.Addr())}, {res(b.Addr())}});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    expectUpstreams(r->bs, dnsmessage::RCode::ServerFailure);
  }
}

// A query cut short by its context returns an error and no packet, unlike one whose upstreams all
// failed. The health warning is raised only while acceptDNS is on.
TEST_F(ForwarderTest, ContextEndsWithoutAnswer) {
  // Both rounds share one health tracker, so false comes first: a warning raised by the true round
  // could still be standing.
  for (bool acceptDNS : {false, true}) {
    ScriptedUpstream silent = stub("silent");
    fwd_->setRoutes({{dnsname::FQDN("."), {res(silent.Addr())}}}, acceptDNS);
    auto [ctx, cancel] = WithCancel(Background());
    // Waiting until the stub has the query makes the cancellation land while the forwarder is
    // waiting for an answer, not before it has sent anything.
    std::thread canceler([&silent, cancel = cancel] {
      silent.nextQuery();
      cancel();
    });
    Result<packet> r = forward(ctx, makeQuery(kID, "example.com."));
    // Joined ahead of the assertions, since an early return would destroy a joinable std::thread
    // and end the process.
    canceler.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              "waiting for response or error from [" + silent.Addr() + "]: " + ErrContextCanceled().Message());
    EXPECT_EQ(tracker_.IsUnhealthy(dnsForwarderFailing()), acceptDNS);
  }
}

TEST_F(ForwarderTest, RoutesAndBonjour) {
  // The size of 50 bytes identifies this stub's answer further down.
  ScriptedUpstream up = stub("answer", 50);
  // Nothing configured yet: SERVFAIL at once.
  Result<packet> none = forward(makeQuery(kID, "example.com."));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(headerOf(none->bs).RCode, dnsmessage::RCode::ServerFailure);

  // The routes overlap on purpose: a.corp. lies inside corp., whose list is empty, and the root
  // route covers everything else.
  fwd_->setRoutes({{dnsname::FQDN("."), {res(up.Addr())}},
                   {dnsname::FQDN("example.com."), {res("192.0.2.1")}},
                   {dnsname::FQDN("corp."), {}},
                   {dnsname::FQDN("a.corp."), {res("192.0.2.3")}}},
                  true);
  // Suffixes match whole labels, so xexample.com. falls through to the root route. x.a.corp. takes
  // the more specific a.corp. route, while b.corp. matches corp. and gets its empty list instead
  // of the root's resolver.
  const std::pair<const char*, std::vector<std::string>> routes[] = {
      {"a.example.com.", {"192.0.2.1"}}, {"example.com.", {"192.0.2.1"}}, {"xexample.com.", {up.Addr()}},
      {"example.org.", {up.Addr()}},     {"x.a.corp.", {"192.0.2.3"}},    {"b.corp.", {}},
  };
  for (const auto& [name, want] : routes) {
    std::vector<std::string> got;
    for (const auto& r : fwd_->GetUpstreamResolvers(dnsname::FQDN(name))) got.push_back(r.Addr);
    EXPECT_EQ(got, want) << name;
  }

  // An empty route list gives SERVFAIL even with a root route.
  Result<packet> empty = forward(makeQuery(kID, "b.corp."));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(headerOf(empty->bs).RCode, dnsmessage::RCode::ServerFailure);

  // A DNS-SD browse name is answered here; another _dns-sd name is not.
  Result<packet> browse = forward(makeQuery(kID, "b._dns-sd._udp.Example."));
  ASSERT_TRUE(browse.ok());
  dnsmessage::Header h = headerOf(browse->bs);
  // NXDOMAIN comes from the forwarder itself, although the root route would have matched this
  // name. The capital letter in the query makes no difference.
  EXPECT_EQ(h.RCode, dnsmessage::RCode::NameError);
  EXPECT_TRUE(h.RecursionAvailable);
  Result<packet> other = forward(makeQuery(kID, "x._dns-sd._udp.example."));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->bs.size(), 50u);

  // A response is no query.
  Result<packet> resp = forward(makeAnswer(makeQuery(kID, "example.org."), 0));
  // Rejected with an error, not a packet: replying to a response would be wrong even though a
  // route exists for the name.
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "not a DNS query");
  // Only the other _dns-sd name went upstream.
  EXPECT_EQ(up.stop().udp, 1);
}

// Routes on a cloud: its resolver takes an empty root route, names no route
// matches and, on aws and gcp, "internal." unless configured.
TEST(CloudRoutesTest, Table) {
  using Routes = std::map<dnsname::FQDN, std::vector<dnstype::Resolver>>;
  const dnsname::FQDN root("."), internal("internal."), corp("corp.");
  const std::string aws = "169.254.169.253", azure = "168.63.129.16";
  struct Case {
    const char* cloud;
    Routes routes;
    const char* name;
    std::vector<std::string> want;
  };
  // Only an empty root list is filled in with the cloud's resolver; an empty corp. list stays
  // empty. With corp. alone configured, example.com. matches no route and reaches the cloud's
  // resolver as the fallback. Azure has no internal TLD here, so a.internal. follows the root
  // route, whereas aws and gcp send it to their own resolver.
  const Case cases[] = {
      {"", {{root, {}}}, "example.com.", {}},
      {"", {{corp, {res("192.0.2.3")}}}, "a.internal.", {}},
      {"aws", {{root, {}}}, "example.com.", {aws}},
      {"aws", {{root, {res("192.0.2.1")}}}, "example.com.", {"192.0.2.1"}},
      {"aws", {{root, {res("192.0.2.1")}}}, "ip-10-0-0-1.ec2.internal.", {aws}},
      {"aws", {{root, {res("192.0.2.1")}}, {internal, {res("192.0.2.9")}}}, "a.internal.", {"192.0.2.9"}},
      {"aws", {{corp, {res("192.0.2.3")}}}, "example.com.", {aws}},
      {"aws", {{corp, {}}}, "a.corp.", {}},
      {"azure", {{root, {res("192.0.2.1")}}}, "a.internal.", {"192.0.2.1"}},
      {"azure", {{root, {}}}, "example.com.", {azure}},
      {"azure", {}, "example.com.", {azure}},
      {"gcp", {{root, {res("192.0.2.1")}}}, "a.internal.", {cloudenv::ResolverIP("gcp")}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const resolverAndDelay& r : makeRoutes(c.routes, c.cloud).resolvers(dnsname::FQDN(c.name))) {
      got.push_back(r.name.Addr);
      // None of these addresses is paired with a DNS-over-HTTPS endpoint, so none has to wait.
      EXPECT_EQ(r.startDelay, Duration(0));
    }
    EXPECT_EQ(got, c.want) << c.cloud << " " << c.name;
  }

  // A resolver picked from two stays the same across route changes.
  const std::vector<resolverAndDelay> h = cloudResolvers("hetzner");
  // Must hold before h[0] is read below.
  ASSERT_EQ(h.size(), 1u);
  EXPECT_TRUE(h[0].name.Addr == "185.12.64.1" || h[0].name.Addr == "185.12.64.2") << h[0].name.Addr;
  // cloudResolvers and makeRoutes choose separately, yet must agree, or a route change could
  // switch resolvers midway.
  EXPECT_EQ(makeRoutes({}, "hetzner").resolvers(dnsname::FQDN("x.")).at(0).name.Addr, h[0].name.Addr);
}

TEST(ResolversWithDelaysTest, Table) {
  using Want = std::vector<std::pair<std::string, int64_t>>;  // address, delay in ms
  const std::pair<std::vector<const char*>, Want> cases[] = {
      {{"1.1.1.1", "1.0.0.1", "2606:4700:4700::1111", "2606:4700:4700::1001", "192.0.2.1", "https://x.example/q"},
       {{"https://cloudflare-dns.com/dns-query", 0},
        {"1.1.1.1", 500},
        {"1.0.0.1", 700},
        {"2606:4700:4700::1111", 500},
        {"2606:4700:4700::1001", 700},
        {"192.0.2.1", 0},
        {"https://x.example/q", 0}}},
      {{"8.8.8.8", "9.9.9.9"},
       {{"https://dns.google/dns-query", 0}, {"https://dns.quad9.net/dns-query", 0}, {"8.8.8.8", 500}, {"9.9.9.9", 500}}},
      // DNS over HTTPS only: the plain address is left out.
      {{"2a07:a8c0::ab:c123"}, {{"https://dns.nextdns.io/abc123", 0}}},
      {{"192.0.2.1:5353"}, {{"192.0.2.1:5353", 0}}},
  };
  for (const auto& [in, want] : cases) {
    std::vector<dnstype::Resolver> rs;
    for (const char* a : in) rs.push_back(res(a));
    Want got;
    for (const resolverAndDelay& r : resolversWithDelays(rs)) {
      got.emplace_back(r.name.Addr, r.startDelay / kMillisecond);
    }
    // The comparison covers order as well as delays, so the HTTPS entries must really come first.
    EXPECT_EQ(got, want) << in[0];
  }
}

TEST(FwdLogTest, Page) {
  // The page with each line's age left out.
  auto serve = [](const std::string& n) {
    httpapi::ResponseRecorder w;
    httpapi::Request r;
    r.raw_query = n.empty() ? "" : "n=" + n;
    serveFwdLogPage(w, r);
    // Ages depend on the clock, so they are cut out to leave text that can be compared exactly.
    return std::regex_replace(w.body(), std::regex("[0-9hms]+ ago: "), "");
  };
  // A missing, zero, negative or unreadable n falls back to 100 entries, and 20000 is capped at
  // 10000.
  const std::pair<const char*, size_t> sizes[] = {{"", 100}, {"0", 100}, {"-5", 100}, {"x", 100},
                                                 {"20000", 10000}, {"7", 7}};
  for (auto [n, want] : sizes) {
    EXPECT_EQ(serve(n), "<html><h1>DNS forwards</h1>") << n;
    EXPECT_EQ(currentFwdLog()->size(), want) << n;
  }

  // The table above left a log of 7 entries, so the length is set to 100 before any names are
  // added.
  serve("100");
  // With the name added below, 151 names go into 100 places. The oldest 51, n0 to n50, drop out,
  // leaving n51 to n149 and the last one.
  for (int i = 0; i < 150; i++) currentFwdLog()->addName("n" + std::to_string(i) + ".example.");
  currentFwdLog()->addName("a<b&c.example.");
  std::string page = serve("100");  // same length: entries kept
  std::string want = "<html><h1>DNS forwards</h1>";
  for (int i = 51; i < 150; i++) want += "n" + std::to_string(i) + ".example.<br>\n";
  // Queried names can hold any characters, so the page has to escape them as HTML.
  want += "a&lt;b&amp;c.example.<br>\n";
  EXPECT_EQ(page, want);
  // Asking for a different length starts a new, empty log.
  EXPECT_EQ(serve("50"), "<html><h1>DNS forwards</h1>");
}

}  // namespace
}  // namespace halvern::resolver
