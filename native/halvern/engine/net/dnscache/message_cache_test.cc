/*
 * Checks MessageCache with real DNS messages: helpers build queries and responses, the tests store
 * them with AddCacheEntry, and Reply asks the cache again and parses what it wrote. Time comes
 * from the fixture's now, which tests move by hand, so remaining TTLs and expiry are exact.
 */
#include "net/dnscache/message_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/dnsmessage/builder.h"

namespace halvern::dnscache {
namespace {

using namespace dnsmessage;
using Bytes = std::vector<uint8_t>;

struct QueryOpts {
  uint16_t id = 1;
  Type type = Type::A;
  Class cls = Class::INET;
  bool rd = false;
  bool edns = false;
  bool response = false;
  uint8_t opcode = 0;
  int questions = 1;
};

Bytes Query(const std::string& name, QueryOpts o = {}) {
  Header h;
  h.ID = o.id;
  h.RecursionDesired = o.rd;
  h.Response = o.response;
  h.OpCode = o.opcode;
  Builder b(h);
  b.StartQuestions();
  for (int i = 0; i < o.questions; i++) b.Question({name, o.type, o.cls});
  if (o.edns) {
    b.StartAdditionals();
    // An OPT record uses its class field for the sender's UDP payload size, hence the cast from a
    // plain number.
    b.Resource({".", Type::OPT, static_cast<Class>(1232), 0}, OPTResource{});
  }
  return *b.Finish();
}

Resource A(const std::string& name, uint32_t ttl, uint8_t last, Class cls = Class::INET) {
  return {{name, Type::A, cls, ttl}, AResource{{192, 0, 2, last}}};
}

// Questions and answers are passed separately, so a test can build a response that doesn't match
// its query: no question, two, or one for another name.
Bytes Response(uint16_t id, std::vector<Question> qs, const std::vector<Resource>& answers, bool compress = false) {
  Header h;
  h.ID = id;
  h.Response = true;
  h.RecursionAvailable = true;
  Builder b(h, compress);
  b.StartQuestions();
  for (const Question& q : qs) b.Question(q);
  b.StartAnswers();
  for (const Resource& r : answers) b.Resource(r.Header, r.Body);
  return *b.Finish();
}

class MessageCacheTest : public ::testing::Test {
 protected:
  MessageCacheTest() {
    // Reads now at each call, so changing that member moves the cache's time at once.
    cache.Clock = [this] { return now; };
  }

  // The cache's reply to q, parsed; nullopt on a miss.
  std::optional<Message> Reply(const Bytes& q) {
    int writes = 0;
    Bytes out;
    Error err = cache.ReplyFromCache(
        [&](std::span<const uint8_t> b) {
          writes++;
          out.assign(b.begin(), b.end());
          return Error();
        },
        q);
    if (Is(err, ErrCacheMiss())) {
      EXPECT_EQ(writes, 0);
      return std::nullopt;
    }
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(writes, 1);
    Result<Message> m = Message::Parse(out);
    EXPECT_TRUE(m.ok()) << m.error().Message();
    return m.ok() ? std::optional<Message>(*m) : std::nullopt;
  }

  Time now = Time::Unix(1700000000, 0);
  MessageCache cache;
};

TEST_F(MessageCacheTest, AnswersOtherLetterCaseWithNewIDAndRemainingTTL) {
  const Bytes q = Query("Example.COM.", {.id = 7, .rd = true});
  ASSERT_FALSE(cache.AddCacheEntry(q, Response(7, {{"Example.COM.", Type::A, Class::INET}},
                                               {A("Example.COM.", 300, 1), A("example.com.", 60, 2)})));
  now = now.Add(20 * kSecond);
  std::optional<Message> m = Reply(Query("eXample.com.", {.id = 99}));
  ASSERT_TRUE(m);
  // Response() sets RecursionAvailable, but that flag isn't carried into the reply.
  EXPECT_EQ(m->Header, (Header{.ID = 99, .Response = true}));
  // The question is rebuilt from the lower-cased key, so it has neither the stored spelling nor
  // the one just asked.
  EXPECT_EQ(m->Questions, (std::vector<Question>{{"example.com.", Type::A, Class::INET}}));
  ASSERT_EQ(m->Answers.size(), 2u);
  // Record names keep the response's spelling. The entry lives as long as its shortest TTL, so
  // after 20 of 60 seconds both records show 40, the 300-second one included.
  EXPECT_EQ(m->Answers[0], A("Example.COM.", 40, 1));
  EXPECT_EQ(m->Answers[1], A("example.com.", 40, 2));

  // Another type is another question.
  EXPECT_FALSE(Reply(Query("example.com.", {.type = Type::AAAA})));

  // Expired after the shortest TTL: a miss, and the entry is gone.
  now = now.Add(40 * kSecond + kNanosecond);
  EXPECT_FALSE(Reply(q));
  // Back to 1 ns after the store, when the entry would still be valid: a second miss shows that
  // the expired lookup removed it.
  now = now.Add(-kMinute);
  EXPECT_FALSE(Reply(q));
}

TEST_F(MessageCacheTest, WhichQueriesQualify) {
  struct Case {
    const char* name;
    QueryOpts opts;
    bool cacheable;
  };
  const std::vector<Case> cases = {
      {"recursion desired with EDNS", {.rd = true, .edns = true}, true},
      {"two questions", {.questions = 2}, false},
      {"a response", {.response = true}, false},
      {"class CH", {.cls = Class::CHAOS}, false},
      {"inverse query opcode", {.opcode = 1}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    QueryOpts o = tc.opts;
    o.id = 5;
    const Bytes q = Query("host.example.", o);
    Error err = cache.AddCacheEntry(q, Response(5, {{"host.example.", Type::A, Class::INET}}, {A("host.example.", 60, 1)}));
    if (tc.cacheable) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(Reply(q));
    } else {
      EXPECT_EQ(err.Message(), "question not cacheable");
      EXPECT_FALSE(Reply(q));
    }
    // The cases share one host name; without this, an entry stored by one could answer the next.
    cache.Flush();
  }
  // Three bytes are too few for the 12-byte DNS header, so no question can be read.
  const Bytes tiny = {0, 1, 0};
  EXPECT_EQ(cache.AddCacheEntry(tiny, tiny).Message(), "question not cacheable");
  EXPECT_FALSE(Reply(tiny));
}

TEST_F(MessageCacheTest, BadResponsesAreRefusedAndNothingStored) {
  const Bytes q = Query("h.example.", {.id = 3});
  const Question hq{"h.example.", Type::A, Class::INET};
  struct Case {
    Bytes response;
    std::string want;
  };
  // Each response breaks one rule for the query with ID 3. The last is cut off after its two ID
  // bytes, so even the header can't be read.
  const std::vector<Case> cases = {
      {Response(4, {hq}, {A("h.example.", 60, 1)}), "response ID doesn't match query ID"},
      {Response(3, {hq, hq}, {A("h.example.", 60, 1)}), "unexpected 2nd question in response"},
      {Response(3, {{"other.example.", Type::A, Class::INET}}, {}),
       R"(response question name "other.example." != question name "h.example.")"},
      {Response(3, {}, {}), "reading 1st question in response: end of section"},
      {Bytes{0, 3}, "reading header in response: "},
  };
  for (const Case& tc : cases) {
    Error err = cache.AddCacheEntry(q, tc.response);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().substr(0, tc.want.size()), tc.want);
    EXPECT_FALSE(Reply(q)) << tc.want;
  }
}

TEST_F(MessageCacheTest, NegativeAndOtherClassAnswersNeverReply) {
  const Bytes q = Query("none.example.", {.id = 1});
  // Storing an empty answer succeeds, but there is no record to reply with, so the lookup is a
  // miss.
  ASSERT_FALSE(cache.AddCacheEntry(q, Response(1, {{"none.example.", Type::A, Class::INET}}, {})));
  EXPECT_FALSE(Reply(q));
  ASSERT_FALSE(cache.AddCacheEntry(
      q, Response(1, {{"none.example.", Type::A, Class::INET}}, {A("none.example.", 60, 1, Class::CHAOS)})));
  EXPECT_FALSE(Reply(q));
}

TEST_F(MessageCacheTest, CompressedNamesInsideRecordsSurvive) {
  const Bytes q = Query("www.example.com.", {.id = 1});
  const std::vector<Resource> answers = {
      {{"www.example.com.", Type::CNAME, Class::INET, 60}, CNAMEResource{"web.example.com."}},
      A("web.example.com.", 60, 9),
  };
  ASSERT_FALSE(cache.AddCacheEntry(
      q, Response(1, {{"www.example.com.", Type::A, Class::INET}}, answers, /*compress=*/true)));
  std::optional<Message> m = Reply(q);
  ASSERT_TRUE(m);
  // In the compressed response a name may be a pointer to earlier bytes of that message, which
  // would be wrong in a new one. The full comparison shows that the CNAME target comes back whole;
  // TTLs are still 60 because now hasn't moved.
  EXPECT_EQ(m->Answers, answers);
}

TEST_F(MessageCacheTest, KeepsTheMostRecentFiveHundred) {
  auto add = [&](int i) {
    const std::string name = "h" + std::to_string(i) + ".example.";
    const Bytes q = Query(name);
    ASSERT_FALSE(cache.AddCacheEntry(q, Response(1, {{name, Type::A, Class::INET}}, {A(name, 60, 1)})));
  };
  // Adds h0 to h500, 501 names for 500 places, so the last add pushes out h0, the oldest.
  for (int i = 0; i <= static_cast<int>(MessageCache::kMaxEntries); i++) add(i);
  EXPECT_FALSE(Reply(Query("h0.example.")));
  EXPECT_TRUE(Reply(Query("h1.example.")));
  cache.Flush();
  EXPECT_FALSE(Reply(Query("h1.example.")));
}

}  // namespace
}  // namespace halvern::dnscache
