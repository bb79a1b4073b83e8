// The DNS-over-HTTPS route with a recording resolver: query extraction,
// the JSON debug mode, access and the forwarding limit.
#include <gtest/gtest.h>

#include <mutex>

#include "ipn/peerapi/peerapi_test_util.h"
#include "net/dnsmessage/builder.h"
#include "net/dnsmessage/parser.h"
#include "platform/prefixtable/ip_set.h"
#include "runtime/chan.h"
#include "types/wire/codec.h"
#include "wgengine/filter/match.h"

namespace halvern::peerapi {
namespace {

using testing::FakeBackend;

// Answers every query with a canned response, or blocks until its context
// ends.
class recordingResolver final : public peerDNSQueryHandler {
 public:
  Result<std::vector<uint8_t>> HandlePeerDNSQuery(const Context& ctx, std::span<const uint8_t> query,
                                                  const netip::AddrPort&, const DNSNameFilter& allow) override {
    MutexLock lk(mu);
    // The query is copied because the span only borrows the caller's bytes.
    queries.emplace_back(query.begin(), query.end());
    if (block) {
      // The lock is released during the wait so that a test can still read the recorded queries.
      // It must be taken again before returning, because lk's destructor unlocks it.
      mu.unlock();
      ctx.Done().Recv();
      mu.lock();
      return ctx.Err();
    }
    // The filter is tried on one fixed name, whatever the query asked for, so a test can tell
    // which filter arrived. An empty filter counts as false.
    lastAllowed = allow && allow("blocked.example.");
    return answer;
  }
  Mutex mu;
  std::vector<std::vector<uint8_t>> queries HV_GUARDED_BY(mu);
  // These three bytes are no DNS message. That suits the raw route, which passes them through
  // unparsed; in JSON mode they give an error object, still with status 200.
  std::vector<uint8_t> answer HV_GUARDED_BY(mu) = {1, 2, 3};
  bool block HV_GUARDED_BY(mu) = false;
  bool lastAllowed HV_GUARDED_BY(mu) = false;
};

// A server with a recording resolver and a fake backend, without sockets. Tests change b and res
// between requests to set up each case.
struct dohFixture {
  std::shared_ptr<FakeBackend> b = std::make_shared<FakeBackend>();
  std::shared_ptr<recordingResolver> res = std::make_shared<recordingResolver>();
  std::shared_ptr<Server> ps;
  dohFixture() {
    // Every fixture calls this, and only the first call in the process has an effect.
    RegisterDNSAccessHooks();
    Server::Options o;
    o.resolver = res;
    ps = Server::New(b, logger::Logf(), std::move(o));
  }
  httpapi::ResponseRecorder Do(int peer, const std::string& method, const std::string& target, std::string body = "",
                               const std::string& ctype = "application/dns-message") {
    httpapi::Request r;
    r.method = method;
    // Only the first '?' splits the target. Without one, substr up to npos takes the whole target
    // as the path.
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.host = "peer";
    // An empty ctype leaves the header out altogether, which is how a missing Content-Type is
    // tested.
    if (!ctype.empty()) r.header.Set("Content-Type", ctype);
    // The length is read here because the next line moves the body away.
    r.content_length = int64_t(body.size());
    r.body = httpapi::StringBody(std::move(body));
    httpapi::ResponseRecorder rec;
    Handler(ps, testing::ConnFrom(*b, peer), b).ServeHTTP(rec, r);
    return rec;
  }
  size_t queryCount() {
    MutexLock lk(res->mu);
    return res->queries.size();
  }
};

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

TEST(PeerAPIBase64Test, RoundTripsAndLengths) {
  // Lengths 0 to 39 cover whole groups of three as well as tails of one and two bytes.
  for (size_t n = 0; n < 40; n++) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 37 + 11);
    const std::string enc = base64URLEncode(b);
    EXPECT_EQ(enc.find('='), std::string::npos);
    // The computed length must match the true one for each tail, because dohQuery relies on it for
    // its size limit.
    EXPECT_EQ(base64URLDecodedLen(enc.size()), n);
    auto dec = base64URLDecode(enc);
    ASSERT_TRUE(dec.ok()) << enc;
    EXPECT_EQ(*dec, b);
  }
  // Two bytes are enough to reach both signs that differ from the standard alphabet and the short
  // tail.
  EXPECT_EQ(base64URLEncode(bytesOf("\xfb\xff")), "-_8");
  EXPECT_FALSE(base64URLDecode("abc=").ok());  // padding is not base64url here
  EXPECT_FALSE(base64URLDecode("a+b/").ok());  // the standard alphabet's signs
  EXPECT_FALSE(base64URLDecode("abcde").ok());  // one leftover character
}

TEST(PeerAPIDoHTest, RFC8484GetExampleReachesTheResolverExactly) {
  dohFixture f;
  // Peer 2 is an untagged node of the same owner, so neither the hook nor a packet filter is
  // involved.
  auto rec = f.Do(2, "GET", "/dns-query?dns=AAABAAABAAAAAAAAA3d3dwdleGFtcGxlA2NvbQAAAQAB");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.sent_header().Get("Content-Type"), "application/dns-message");
  // This is the size of the canned answer, not of the query.
  EXPECT_EQ(rec.sent_header().Get("Content-Length"), "3");
  MutexLock lk(f.res->mu);
  // An assertion is needed here, because the element is read below and the list could be empty.
  ASSERT_EQ(f.res->queries.size(), 1u);
  const std::vector<uint8_t> want = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w', 'w', 7, 'e', 'x',
                                     'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
  EXPECT_EQ(f.res->queries[0], want);
}

TEST(PeerAPIDoHTest, QueryExtractionErrors) {
  dohFixture f;
  struct tc {
    std::string method, target, body, ctype;
    int code;
    std::string text;
  };
  // This body is exactly at the limit and is accepted; the case that appends one more character is
  // refused.
  const std::string maxLen(kMaxDoHQueryBytes, 'q');
  // 349,526 characters decode to 262,144 bytes; one more to 262,145.
  const std::string b64Max(349526, 'A'), b64Over(349527, 'A');
  // 349,526 is 87,381 groups of four and 2 more, so 262,143 + 1 bytes. With 3 more characters in
  // place of 2, the tail gives 2 bytes and the total is one over.
  ASSERT_EQ(base64URLDecodedLen(b64Max.size()), kMaxDoHQueryBytes);
  ASSERT_EQ(base64URLDecodedLen(b64Over.size()), kMaxDoHQueryBytes + 1);
  // The cases pin exact texts, since peers see them. Methods are case-sensitive, so "get" fails.
  // The two bad names break different rules: a label of 64 characters is one over the DNS limit,
  // and 300 characters exceed the limit for the whole name.
  const std::vector<tc> cases = {
      {"GET", "/dns-query", "", "", 400,
       "missing \u2018dns\u2019 parameter; try '?dns=' (DoH standard) or use '?q=<name>' for JSON debug mode\n"},
      {"GET", "/dns-query?dns=%21%21", "", "", 400, "invalid 'dns' base64 encoding\n"},
      {"GET", "/dns-query?dns=" + b64Over, "", "", 400, "query too large\n"},
      {"GET", "/dns-query?dns=" + b64Max, "", "", 200, "\x01\x02\x03"},
      {"POST", "/dns-query", maxLen, "application/dns-message", 200, "\x01\x02\x03"},
      {"POST", "/dns-query", maxLen + "q", "application/dns-message", 400, "query too large\n"},
      {"POST", "/dns-query", "x", "application/dns-message; charset=utf-8", 400, "unexpected Content-Type\n"},
      {"POST", "/dns-query", "x", "", 400, "unexpected Content-Type\n"},
      {"PUT", "/dns-query", "x", "application/dns-message", 400, "bad HTTP method\n"},
      {"get", "/dns-query?dns=AAAA", "", "", 400, "bad HTTP method\n"},
      {"GET", "/dns-query?q=" + std::string(64, 'a') + ".com", "", "", 400, "invalid name in \u2018q\u2019 parameter\n"},
      {"GET", "/dns-query?q=" + std::string(300, 'a'), "", "", 400, "invalid name in \u2018q\u2019 parameter\n"},
  };
  for (const auto& c : cases) {
    // The target is cut for the trace because two of them hold about 350,000 characters.
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 60) + " body " + std::to_string(c.body.size()));
    auto rec = f.Do(2, c.method, c.target, c.body, c.ctype);
    EXPECT_EQ(rec.code(), c.code);
    EXPECT_EQ(rec.body(), c.text);
  }
}

// The question of the query the resolver got last.
dnsmessage::Question lastQuestion(dohFixture& f) {
  // At least one query must have been recorded, since back() on an empty vector is undefined. The
  // lock is released on return, so callers must not hold it when they call.
  MutexLock lk(f.res->mu);
  dnsmessage::Parser p;
  // EXPECT is used because ASSERT returns without a value and so doesn't compile in a function
  // that returns one.
  EXPECT_TRUE(p.Start(f.res->queries.back()).ok());
  auto q = p.Question();
  EXPECT_TRUE(q.ok());
  return q.ok() ? *q : dnsmessage::Question{};
}

TEST(PeerAPIDoHTest, JSONModeTypesAndReplies) {
  dohFixture f;
  struct tc {
    std::string t;
    dnsmessage::Type want;
  };
  // Upper and lower case are both tried, and "mx" and the empty type show the fallback to A.
  for (const auto& c : std::vector<tc>{{"AAAA", dnsmessage::Type::AAAA},
                                       {"TXT", dnsmessage::Type::TXT},
                                       {"txt", dnsmessage::Type::TXT},
                                       {"mx", dnsmessage::Type::A},
                                       {"", dnsmessage::Type::A}}) {
    SCOPED_TRACE(c.t);
    auto rec = f.Do(2, "GET", "/dns-query?q=Example.com&t=" + c.t);
    EXPECT_EQ(rec.code(), 200);
    EXPECT_EQ(rec.sent_header().Get("Content-Type"), "application/json");
    const auto q = lastQuestion(f);
    // The name keeps its upper-case letter and gains the final dot.
    EXPECT_EQ(q.Name, "Example.com.");
    EXPECT_EQ(q.Type, c.want);
    // This lock has to come after lastQuestion, which takes the same mutex.
    MutexLock lk(f.res->mu);
    dnsmessage::Parser p;
    auto h = p.Start(f.res->queries.back());
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->ID, 1);
    EXPECT_TRUE(h->RecursionDesired);
  }
  // A valid "dns" wins over "q"; an empty one gives way to it.
  (void)f.Do(2, "GET", "/dns-query?dns=AAABAAABAAAAAAAAA3d3dwdleGFtcGxlA2NvbQAAAQAB&q=other.test");
  // The name comes from the "dns" message, which shows that "q" was ignored.
  EXPECT_EQ(lastQuestion(f).Name, "www.example.com.");
  (void)f.Do(2, "GET", "/dns-query?dns=&q=other.test");
  EXPECT_EQ(lastQuestion(f).Name, "other.test.");
}

// A response to q with rcode and the given answers.
std::vector<uint8_t> response(dnsmessage::RCode rcode, const std::vector<dnsmessage::ResourceBody>& answers) {
  dnsmessage::Header h;
  h.Response = true;
  h.RCode = rcode;
  dnsmessage::Builder b(h);
  // The builder calls return an error that tests true on failure, so false means success.
  // Questions must be written before answers are started.
  EXPECT_FALSE(b.StartQuestions());
  // The question is the same for every response; prettyDNSReply skips it, so its type needn't
  // match the answers.
  EXPECT_FALSE(b.Question({"a.test.", dnsmessage::Type::A, dnsmessage::Class::INET}));
  EXPECT_FALSE(b.StartAnswers());
  for (const auto& a : answers) {
    dnsmessage::ResourceHeader rh;
    rh.Name = "a.test.";
    EXPECT_FALSE(b.Resource(rh, a));
  }
  return *b.Finish();
}

TEST(PeerAPIDoHTest, PrettyReplies) {
  // A failed response code is reported before any answer is looked at.
  EXPECT_EQ(prettyDNSReply(response(dnsmessage::RCode::NameError, {})), "{\"Error\":\"DNS RCode = NXDOMAIN\"}\n");
  // The TXT record adds two elements and the CNAME none, so four records still give four elements.
  // The order is that of the answers.
  EXPECT_EQ(prettyDNSReply(response(dnsmessage::RCode::Success,
                                    {dnsmessage::AResource{{192, 0, 2, 1}},
                                     dnsmessage::AAAAResource{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
                                     dnsmessage::TXTResource{{"one", "two"}}, dnsmessage::CNAMEResource{"b.test."}})),
            "[\"192.0.2.1\",\"2001:db8::1\",\"one\",\"two\"]\n");
  // Two bytes can't hold the twelve-byte DNS header. Only the start is compared, because the rest
  // is the parser's wording.
  EXPECT_TRUE(prettyDNSReply(std::vector<uint8_t>{1, 2}).starts_with("{\"Error\":"));
  // Through the route: status 200 with the error object.
  dohFixture f;
  {
    // The scope ends before the request is made. The resolver takes the same mutex on this thread,
    // so holding it any longer would deadlock.
    MutexLock lk(f.res->mu);
    f.res->answer = response(dnsmessage::RCode::NameError, {});
  }
  auto rec = f.Do(2, "GET", "/dns-query?q=nx.test");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "{\"Error\":\"DNS RCode = NXDOMAIN\"}\n");
}

std::shared_ptr<const filter::Filter> dnsFilterFor(const std::string& src) {
  wire::List<corvcfg::FilterRule> rules;
  EXPECT_FALSE(wire::Unmarshal("[{\"SrcIPs\":[\"" + src + "\"],\"DstPorts\":[{\"IP\":\"*\",\"Ports\":{\"First\":53,\"Last\":53}}]}]",
                               &rules));
  auto [ms, err] = filter::MatchesFromFilterRules(*rules);
  EXPECT_FALSE(err);
  // The set covers all of IPv4 and IPv6, so it also contains the address that the hook probes.
  prefixtable::IPSet::Builder all;
  all.AddPrefix(netip::MustParsePrefix("0.0.0.0/0"));
  all.AddPrefix(netip::MustParsePrefix("::/0"));
  return filter::Filter::New(ms, nullptr, std::move(all).Build(), std::nullopt, nullptr, logger::Logf());
}

TEST(PeerAPIDoHTest, Access) {
  dohFixture f;
  f.b->filteredSet = {"blocked.example"};
  // An untagged peer of the same owner, with the exit-node name check.
  EXPECT_EQ(f.Do(2, "GET", "/dns-query?q=a.test").code(), 200);
  {
    MutexLock lk(f.res->mu);
    // False shows that the owner's own node still gets the exit-node name check with its access.
    EXPECT_FALSE(f.res->lastAllowed);
  }
  // A tagged node of the owner, or another user's, only through the hook.
  for (int peer : {3, 6}) {
    SCOPED_TRACE(peer);
    // The round starts from no offer and no filter, because the one before it leaves its last
    // filter in the backend.
    f.b->offeringExitNode = false;
    f.b->SetFilter(nullptr);
    // Nothing is offered here, so the hook refuses before it looks for a filter. The steps after
    // this add one condition at a time until the peer is let in.
    EXPECT_EQ(f.Do(peer, "GET", "/dns-query?q=a.test").body(), "DNS access denied\n");
    f.b->offeringExitNode = true;
    EXPECT_EQ(f.Do(peer, "GET", "/dns-query?q=a.test").code(), 403);  // no filter
    // This address belongs to neither peer in the loop, so there is a filter but it doesn't match.
    f.b->SetFilter(dnsFilterFor("127.0.0.99"));
    EXPECT_EQ(f.Do(peer, "GET", "/dns-query?q=a.test").code(), 403);  // not this peer
    f.b->SetFilter(dnsFilterFor("127.0.0." + std::to_string(peer)));
    EXPECT_EQ(f.Do(peer, "GET", "/dns-query?q=a.test").code(), 200);
    f.b->offeringExitNode = false;
    f.b->offeringAppConnector = true;
    // The count carries over between rounds, so only the difference is checked. Answers are
    // observed only while an app connector is offered.
    const int observed = f.b->observed;
    EXPECT_EQ(f.Do(peer, "GET", "/dns-query?q=a.test").code(), 200);
    EXPECT_EQ(f.b->observed, observed + 1);
    f.b->offeringAppConnector = false;
  }
  // Without a resolver.
  auto bare = Server::New(f.b, logger::Logf());
  // The method is left unset on purpose of the case: the resolver is checked before anything else
  // in the request is read.
  httpapi::Request r;
  r.path = "/dns-query";
  r.host = "peer";
  httpapi::ResponseRecorder rec;
  // Peer 2 would be allowed, so the 501 can only come from the absent resolver.
  Handler(bare, testing::ConnFrom(*f.b, 2), f.b).ServeHTTP(rec, r);
  EXPECT_EQ(rec.code(), 501);
  EXPECT_EQ(rec.body(), "DNS not wired up\n");
}

TEST(PeerAPIDoHTest, BlockingResolverAnswers500AfterTheLimit) {
  dohFixture f;
  {
    MutexLock lk(f.res->mu);
    // From here on the resolver waits for its context to end, so only the forwarding limit can
    // finish the request.
    f.res->block = true;
  }
  // A steady clock is used so that a change of the system time can't distort the measurement.
  const auto start = std::chrono::steady_clock::now();
  auto rec = f.Do(2, "GET", "/dns-query?q=slow.test");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(rec.code(), 500);
  // The peer sees the context's own message and not the general forwarding error, because
  // handleDNSQuery reads the context before it cancels it.
  EXPECT_EQ(rec.body(), "context deadline exceeded\n");
  // Only a lower bound is tested, so a slow machine can't fail it. The test itself takes at least
  // five seconds.
  EXPECT_GE(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace halvern::peerapi
