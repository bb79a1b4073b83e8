/*
 * Checks three things: reading DNS queries, writing DNS responses, and recognising or converting
 * reverse-lookup names. The parsing tests build query bytes with the message builder and feed them
 * to a parser borrowed from the shared pool, which each borrower hands back. The marshalling tests
 * fill a response, encode it and mostly decode the bytes again, so that they compare records, not
 * encodings; the compression test compares byte counts instead. The name tests are tables of
 * inputs in which a null or false expectation means the name must be turned down.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "net/dns/resolver/marshal.h"
#include "net/dns/resolver/names.h"
#include "net/dns/resolver/parse.h"
#include "net/dnsmessage/builder.h"

namespace halvern::resolver {
namespace {

using dnsmessage::Message;
using dnsmessage::RCode;
using dnsmessage::Type;
using netip::MustParseAddr;
using Bytes = std::vector<uint8_t>;

// Build's result is dereferenced unchecked, so the names passed in must be ones that can be
// encoded.
Bytes Query(const dnsmessage::Header& h, std::vector<dnsmessage::Question> qs) {
  Message m;
  m.Header = h;
  m.Questions = std::move(qs);
  return *m.Build(false);
}

TEST(ParseQueryTest, HeaderAndFirstQuestion) {
  std::unique_ptr<dnsParser> p = dnsParserPool().Get();
  const Bytes q = Query({.ID = 9, .RecursionDesired = true},
                        {{"Foo.Example.", Type::AAAA, dnsmessage::Class::INET}, {"second.", Type::A}});
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the parse
  // succeeded.
  ASSERT_FALSE(p->parseQuery(q));
  EXPECT_EQ(p->Header.ID, 9);
  EXPECT_TRUE(p->Header.RecursionDesired);
  // The name comes back with its capitals: parsing does not fold case.
  EXPECT_EQ(p->Question.Name, "Foo.Example.");
  EXPECT_EQ(p->Question.Type, Type::AAAA);

  // A question section cut short after the first question still reads:
  // only the first is decoded.
  Bytes cut = q;
  // The last question ends in two bytes of type and two of class. Cutting three leaves one byte of
  // the type, while the header still announces two questions.
  cut.resize(cut.size() - 3);
  EXPECT_FALSE(p->parseQuery(cut));

  // A message with the response bit set is turned down even though its question is well formed.
  Error err = p->parseQuery(Query({.Response = true}, {{"a.", Type::A}}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "not a DNS query");
  // A query with no questions has an error of its own, which must stay distinct from the one for a
  // header cut short: five bytes are fewer than the twelve of a DNS header.
  EXPECT_TRUE(Is(p->parseQuery(Query({}, {})), dnsmessage::ErrSectionDone()));
  EXPECT_TRUE(p->parseQuery(Bytes(5, 0))) << "short header";
  EXPECT_FALSE(Is(p->parseQuery(Bytes(5, 0)), dnsmessage::ErrSectionDone()));

  // The pool hands the parser out again.
  dnsParser* raw = p.get();
  // The address is noted before the move, since p is null afterwards. Getting the same address
  // back shows reuse instead of a fresh allocation.
  dnsParserPool().Put(std::move(p));
  p = dnsParserPool().Get();
  EXPECT_EQ(p.get(), raw);
  dnsParserPool().Put(std::move(p));
}

// Tasks sharing the pool each get a parser of their own: every parse sees
// its own query.
TEST(ParseQueryTest, PoolSharedByTasks) {
  constexpr int kTasks = 4, kRounds = 200;
  std::vector<std::thread> tasks;
  // One slot per thread: each thread adds only to its own element and the vector is never resized,
  // so no lock is needed. The slots are read only after the joins.
  std::vector<int> wrong(kTasks);
  for (int t = 0; t < kTasks; t++) {
    tasks.emplace_back([t, &wrong] {
      const std::string name = "task" + std::to_string(t) + ".example.";
      // Both the ID and the name depend on t, so a parser shared by two threads at once would show
      // up as a wrong ID or a wrong name.
      const Bytes q = Query({.ID = uint16_t(t)}, {{name, Type::A}});
      for (int i = 0; i < kRounds; i++) {
        std::unique_ptr<dnsParser> p = dnsParserPool().Get();
        if (p->parseQuery(q) || p->Question.Name != name || p->Header.ID != t) wrong[t]++;
        dnsParserPool().Put(std::move(p));
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(wrong, std::vector<int>(kTasks, 0));
}

// Encodes a response and reads it back. It uses EXPECT because gtest's ASSERT macros work only in
// functions that return void.
Message Decode(const response& r) {
  Result<Bytes> wire = marshalResponse(r);
  EXPECT_TRUE(wire.ok()) << wire.error().Message();
  Result<Message> m = Message::Parse(*wire);
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return *m;
}

TEST(MarshalResponseTest, AnswersByQuestionType) {
  const dnsmessage::Header qh{.ID = 77, .OpCode = 0, .RecursionDesired = true};
  const std::string n = "host.Example.";
  auto resp = [&](Type t) {
    response r;
    r.Header = qh;
    r.Question = {n, t, dnsmessage::Class::INET};
    return r;
  };
  const auto v4 = MustParseAddr("100.64.0.1"), v6 = MustParseAddr("fd7a:115c:a1e0::53");
  // Expected records repeat the question's name with its capital letter, so the answers must keep
  // the case the client sent.
  auto rr = [&](Type t, dnsmessage::ResourceBody b) {
    return dnsmessage::Resource{{.Name = n, .Type = t, .TTL = kAnswerTTL}, std::move(b)};
  };
  const dnsmessage::Resource a4 = rr(Type::A, dnsmessage::AResource{v4.As4()});
  const dnsmessage::Resource a6 = rr(Type::AAAA, dnsmessage::AAAAResource{v6.As16()});

  struct Case {
    const char* what;
    response r;
    std::vector<dnsmessage::Resource> want;
  };
  std::vector<Case> cases;
  {
    response r = resp(Type::A);
    r.IP = v4;
    cases.push_back({"A with IPv4", r, {a4}});
  }
  cases.push_back({"A without address", resp(Type::A), {}});
  {
    // The address decides the record type, not the question: an IPv6 address gives an AAAA record
    // even under an A question.
    response r = resp(Type::A);
    r.IP = v6;
    cases.push_back({"A question, IPv6 answer", r, {a6}});
  }
  {
    // The order is checked too: IP comes first, then IPs in sequence. The IPv4-mapped address
    // stays a 16-byte AAAA record and is not unwrapped to an A record.
    response r = resp(Type::ALL);
    r.IP = v4;
    r.IPs = {v6, MustParseAddr("::ffff:1.2.3.4")};
    cases.push_back({"ANY with further addresses", r,
                     {a4, a6, rr(Type::AAAA, dnsmessage::AAAAResource{MustParseAddr("::ffff:1.2.3.4").As16()})}});
  }
  {
    response r = resp(Type::PTR);
    r.Name = "Target.";
    r.IP = v4;  // not for PTR
    cases.push_back({"PTR", r, {rr(Type::PTR, dnsmessage::PTRResource{"Target."})}});
  }
  {
    response r = resp(Type::TXT);
    r.TXT = {"one", "two"};
    cases.push_back({"TXT, one record per text", r,
                     {rr(Type::TXT, dnsmessage::TXTResource{{"one"}}), rr(Type::TXT, dnsmessage::TXTResource{{"two"}})}});
  }
  // An empty CNAME yields no record at all, not a record with an empty target.
  cases.push_back({"CNAME empty", resp(Type::CNAME), {}});
  {
    response r = resp(Type::CNAME);
    r.CNAME = "c.example.";
    cases.push_back({"CNAME", r, {rr(Type::CNAME, dnsmessage::CNAMEResource{"c.example."})}});
  }
  {
    response r = resp(Type::NS);
    r.NSs = {"ns1.", "ns2."};
    cases.push_back({"NS", r, {rr(Type::NS, dnsmessage::NSResource{"ns1."}), rr(Type::NS, dnsmessage::NSResource{"ns2."})}});
  }
  {
    response r = resp(Type::SRV);
    r.SRVs = {{1, 2, 3, "srv."}};
    cases.push_back({"SRV", r, {rr(Type::SRV, dnsmessage::SRVResource{1, 2, 3, "srv."})}});
  }
  {
    // For a type that the marshaller has no records for, a set address is ignored and the reply
    // goes out with no answers.
    response r = resp(Type::MX);
    r.IP = v4;
    cases.push_back({"other type", r, {}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message m = Decode(c.r);
    // Recursion is reported as available because qh asks for it; the SOA test below covers a query
    // that does not.
    EXPECT_TRUE(m.Header.Response && m.Header.Authoritative && m.Header.RecursionAvailable);
    EXPECT_EQ(m.Header.ID, 77);
    ASSERT_EQ(m.Questions.size(), 1u);
    EXPECT_EQ(m.Questions[0], c.r.Question);
    EXPECT_EQ(m.Answers, c.want);
    EXPECT_TRUE(m.Authorities.empty());
  }
}

// Compression is switched on only for more than one further address.
TEST(MarshalResponseTest, CompressesOnlyManyAddresses) {
  response r;
  r.Question = {"a-rather-long-name.example.", Type::A};
  r.IP = MustParseAddr("1.1.1.1");
  r.IPs = {MustParseAddr("2.2.2.2")};
  // The name takes 28 bytes on the wire: 1 + 18, 1 + 7 and the final zero. Each uncompressed
  // answer repeats it, then adds 10 bytes of type, class, TTL and length and 4 of address, so the
  // total is 12 + 32 + 84 = 128.
  const size_t one = marshalResponse(r)->size();
  EXPECT_EQ(one, 12 + (28 + 4) + 2 * (28 + 10 + 4));
  r.IPs.push_back(MustParseAddr("3.3.3.3"));
  // With a third address each answer's name shrinks to a 2-byte pointer, giving 12 + 32 + 48 = 92
  // bytes, less than the two-address reply.
  EXPECT_EQ(marshalResponse(r)->size(), 12 + (28 + 4) + 3 * (2 + 10 + 4));
}

TEST(MarshalResponseTest, SOAAndResponseCodes) {
  // Returns an empty record when the section is empty, so that a failed count does not go on to
  // index an empty vector.
  auto soa_of = [](const Message& m) {
    EXPECT_EQ(m.Authorities.size(), 1u);
    return m.Authorities.empty() ? dnsmessage::Resource{} : m.Authorities[0];
  };
  // The serial is the Unix time at which the reply was written. Clock readings on both sides
  // bracket it, because the second may change during the test.
  const int64_t before = Time::Now().Unix();
  response ok;
  ok.Header = {.ID = 1};
  // A success with no address but with a zone set: the answer section stays empty and the SOA goes
  // into the authority section.
  ok.Question = {"x.corvnet.example.", Type::A};
  ok.SOAZone = "corvnet.example.";
  Message m = Decode(ok);
  EXPECT_TRUE(m.Answers.empty());
  dnsmessage::Resource soa = soa_of(m);
  EXPECT_FALSE(m.Header.RecursionAvailable) << "the query did not ask for recursion";

  response nx = ok;
  nx.Header.RCode = RCode::NameError;
  // Set on purpose, to show that an address is dropped when the code is not success.
  nx.IP = MustParseAddr("1.2.3.4");
  m = Decode(nx);
  const int64_t after = Time::Now().Unix();
  EXPECT_EQ(m.Header.RCode, RCode::NameError);
  ASSERT_EQ(m.Questions.size(), 1u);
  EXPECT_TRUE(m.Answers.empty()) << "no answers unless success";
  soa = soa_of(m);
  EXPECT_EQ(soa.Header.Name, "corvnet.example.");
  EXPECT_EQ(soa.Header.TTL, kSOATTL);
  EXPECT_EQ(soa.Header.Class, dnsmessage::Class::INET);
  const auto& body = std::get<dnsmessage::SOAResource>(soa.Body);
  EXPECT_EQ(body.NS, "corvnet.example.");
  EXPECT_EQ(body.MBox, "corvnet.example.");
  EXPECT_GE(body.Serial, uint32_t(before));
  EXPECT_LE(body.Serial, uint32_t(after));
  EXPECT_EQ(std::vector<uint32_t>({body.Refresh, body.Retry, body.Expire, body.MinTTL}),
            std::vector<uint32_t>(4, 10));

  // A failure for a query without a readable question has no question.
  response bad;
  bad.Header = {.ID = 5, .RecursionAvailable = true, .RCode = RCode::FormatError};
  m = Decode(bad);
  EXPECT_TRUE(m.Questions.empty());
  EXPECT_TRUE(m.Header.RecursionAvailable) << "kept as the query had it";
  EXPECT_EQ(m.Header.RCode, RCode::FormatError);
}

TEST(MarshalResponseTest, NameErrorsLeaveNoMessage) {
  // Each label is at its limit of 63 bytes, so only the total is wrong: 4 * 64 + 1 = 257 bytes on
  // the wire, where DNS allows 255.
  const std::string too_long = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                               std::string(63, 'd') + ".";
  response ptr;
  ptr.Question = {"1.0.0.10.in-addr.arpa.", Type::PTR};
  ptr.Name = too_long;
  Result<Bytes> r = marshalResponse(ptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), dnsmessage::ErrNameTooLong()));

  // The same bad name now enters through the authority section, so the error must also come out of
  // the SOA path.
  response soa;
  soa.Question = {"a.", Type::A};
  soa.SOAZone = too_long;
  r = marshalResponse(soa);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), dnsmessage::ErrNameTooLong()));
}

// Only the leading labels count: a name that goes on with "example." matches as well as one
// holding a reversed address, while "_tcp" or an unknown first label does not.
TEST(NamesTest, BonjourPrefix) {
  const std::pair<const char*, bool> cases[] = {
      {"lb._dns-sd._udp.0.0.168.192.in-addr.arpa.", true},
      {"b._dns-sd._udp.example.", true},
      {"db._dns-sd._udp.x.", true},
      {"r._dns-sd._udp.x.", true},
      {"dr._dns-sd._udp.x.", true},
      {"x._dns-sd._udp.0.0.168.192.in-addr.arpa.", false},
      {"lb._dns-sd._tcp.0.0.168.192.in-addr.arpa.", false},
      {"lb", false},
      {"", false},
  };
  for (auto [name, want] : cases) EXPECT_EQ(hasRDNSBonjourPrefix(name), want) << name;
}

TEST(NamesTest, RawNameToLower) {
  // Only the bytes A to Z change. Bytes from 0x80 up pass through untouched, so a name that is not
  // valid UTF-8 keeps its length and content.
  const std::string in = "MiXeD_Case-09.\x80\xC3\x9F\xFFZ.";
  const std::string out = rawNameToLower(in);
  EXPECT_EQ(out, "mixed_case-09.\x80\xC3\x9F\xFFz.");
  EXPECT_EQ(rawNameToLower("@[`{"), "@[`{") << "neighbours of the letter ranges";
}

TEST(NamesTest, ReverseNamesToIPv4) {
  // The labels hold the address backwards. The suffix may be missing altogether, but when present
  // it needs its final dot; leading zeros, values above 255 and a wrong number of labels give no
  // address.
  const std::pair<const char*, const char*> cases[] = {
      {"4.3.2.1.in-addr.arpa.", "1.2.3.4"},
      {"1.0.64.100.in-addr.arpa.", "100.64.0.1"},
      {"4.3.2.1", "1.2.3.4"},
      {"3.2.1.in-addr.arpa.", nullptr},
      {"04.3.2.1.in-addr.arpa.", nullptr},
      {"256.3.2.1.in-addr.arpa.", nullptr},
      {"4.3.2.1.in-addr.arpa", nullptr},
      {"::1", nullptr},
      {"", nullptr},
  };
  for (auto [name, want] : cases) {
    std::optional<netip::Addr> a = rdnsNameToIPv4(name);
    if (want) {
      ASSERT_TRUE(a.has_value()) << name;
      EXPECT_EQ(*a, MustParseAddr(want)) << name;
    } else {
      EXPECT_FALSE(a.has_value()) << name;
    }
  }
}

TEST(NamesTest, ReverseNamesToIPv6) {
  // fd7a:115c:a1e0::53, nibbles from the last byte's low half.
  const std::string n = "3.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.e.1.a.c.5.1.1.a.7.d.F";
  struct Case {
    std::string name;
    const char* want;
  } cases[] = {
      {n + ".ip6.arpa.", "fd7a:115c:a1e0::53"},
      {n, "fd7a:115c:a1e0::53"},
      {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa.", "::1"},
      {n.substr(2) + ".ip6.arpa.", nullptr},                              // 31 nibbles
      {"33." + n.substr(2) + ".ip6.arpa.", nullptr},                      // a two-character label
      {"g" + n.substr(1) + ".ip6.arpa.", nullptr},                        // not hexadecimal
      {n.substr(0, 61) + "..F.ip6.arpa.", nullptr},                       // dot where a nibble goes
      {n + "..ip6.arpa.", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<netip::Addr> a = rdnsNameToIPv6(c.name);
    if (c.want) {
      ASSERT_TRUE(a.has_value()) << c.name;
      EXPECT_EQ(*a, MustParseAddr(c.want)) << c.name;
    } else {
      EXPECT_FALSE(a.has_value()) << c.name;
    }
  }
}

}  // namespace
}  // namespace halvern::resolver
