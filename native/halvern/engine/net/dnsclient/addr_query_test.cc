/*
 * Tests building queries, matching answers and extracting addresses without a network. AnswerTo
 * turns a query's own bytes into a response and applies the test's edit, so a mismatch case
 * differs from a good answer in one point.
 */
#include "net/dnsclient/addr_query.h"

#include <gtest/gtest.h>

#include <functional>

namespace halvern::dnsclient {
namespace {

// The answer a server would give to q, after `edit`.
std::vector<uint8_t> AnswerTo(const AddrQuery& q, const std::function<void(dnsmessage::Message&)>& edit) {
  // Starting from the query's bytes carries over its ID and question; with an edit that changes
  // neither, the result matches q.
  dnsmessage::Message m = *dnsmessage::Message::Parse(q.wire);
  m.Header.Response = true;
  edit(m);
  return *m.Build(false);
}

TEST(AddrQueryTest, QueryAsksOneRecursiveQuestion) {
  // The first host gets a final dot and keeps its capitals; the second already has its dot and
  // must not get another.
  AddrQuery a = *NewAddrQuery("Host.Example", dnsmessage::Type::A);
  AddrQuery b = *NewAddrQuery("host.example.", dnsmessage::Type::AAAA);
  dnsmessage::Message m = *dnsmessage::Message::Parse(a.wire);
  EXPECT_EQ(m.Header.ID, a.id);
  EXPECT_TRUE(m.Header.RecursionDesired);
  EXPECT_FALSE(m.Header.Response);
  ASSERT_EQ(m.Questions.size(), 1u);
  EXPECT_EQ(m.Questions[0], (dnsmessage::Question{"Host.Example.", dnsmessage::Type::A, dnsmessage::Class::INET}));
  EXPECT_EQ(b.question.Name, "host.example.");

  EXPECT_EQ(NewAddrQuery("", dnsmessage::Type::A).error().Message(), "lookup : no such host");
  // A DNS label holds at most 63 bytes, so 64 make the builder fail. Only the start of the message
  // is checked, as the rest is the builder's own reason.
  Result<AddrQuery> bad = NewAddrQuery(std::string(64, 'x') + ".example", dnsmessage::Type::A);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("lookup " + std::string(64, 'x') + ".example: "));
}

TEST(AddrQueryTest, OnlyTheResponseToTheQueryMatches) {
  const AddrQuery q = *NewAddrQuery("host.example", dnsmessage::Type::A);
  // Each edit breaks one thing that MatchAnswer compares. The cast in the first wraps ID 65535
  // round to 0, which still differs from q's.
  struct Case {
    const char* name;
    std::function<void(dnsmessage::Message&)> edit;
  } cases[] = {
      {"another ID", [&](dnsmessage::Message& m) { m.Header.ID = static_cast<uint16_t>(q.id + 1); }},
      {"a query", [](dnsmessage::Message& m) { m.Header.Response = false; }},
      {"another type", [](dnsmessage::Message& m) { m.Questions[0].Type = dnsmessage::Type::AAAA; }},
      {"another name", [](dnsmessage::Message& m) { m.Questions[0].Name = "other.example."; }},
      {"no question", [](dnsmessage::Message& m) { m.Questions.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<dnsmessage::Message> m = MatchAnswer(q, AnswerTo(q, c.edit));
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(Is(m.error(), ErrMismatchedAnswer()));
    EXPECT_EQ(m.error().Message(), "lookup host.example: mismatched DNS answer");
  }
  // The name differs from the query's only in case, so this still counts as the answer.
  EXPECT_TRUE(MatchAnswer(q, AnswerTo(q, [](dnsmessage::Message& m) { m.Questions[0].Name = "HOST.example."; })).ok());
  // Three bytes are too short for the 12-byte DNS header, so the parser's error comes back and not
  // the mismatch.
  const uint8_t junk[] = {1, 2, 3};
  Result<dnsmessage::Message> j = MatchAnswer(q, junk);
  ASSERT_FALSE(j.ok());
  EXPECT_FALSE(Is(j.error(), ErrMismatchedAnswer()));
}

TEST(AddrQueryTest, AddrsOfTakeTheQueriedTypeOrTheFailure) {
  const AddrQuery q = *NewAddrQuery("host.example", dnsmessage::Type::AAAA);
  const dnsmessage::ResourceHeader rh{"host.example.", dnsmessage::Type::A, dnsmessage::Class::INET, 60, 0};
  dnsmessage::Message m = *MatchAnswer(q, AnswerTo(q, [&](dnsmessage::Message& a) {
    // The query is for AAAA, so of these three bodies only the last may reach the result.
    a.Answers.push_back({rh, dnsmessage::CNAMEResource{"real.example."}});
    a.Answers.push_back({rh, dnsmessage::AResource{{192, 0, 2, 1}}});
    a.Answers.push_back({rh, dnsmessage::AAAAResource{netip::MustParseAddr("2001:db8::1").As16()}});
  }));
  EXPECT_EQ(*AddrsOf(q, m), std::vector<netip::Addr>{netip::MustParseAddr("2001:db8::1")});

  // The code is still Success here: no records gives an empty list, not an error.
  m.Answers.clear();
  EXPECT_TRUE(AddrsOf(q, m)->empty());
  // AddrsOf looks at the code before the records, so changing the header of the matched message is
  // enough to test each failure.
  m.Header.RCode = dnsmessage::RCode::NameError;
  EXPECT_EQ(AddrsOf(q, m).error().Message(), "lookup host.example: no such host");
  m.Header.RCode = dnsmessage::RCode::ServerFailure;
  EXPECT_EQ(AddrsOf(q, m).error().Message(), "lookup host.example: server answered with code 2");
}

}  // namespace
}  // namespace halvern::dnsclient
