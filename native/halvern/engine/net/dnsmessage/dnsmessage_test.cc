#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/dnsmessage/builder.h"
#include "net/dnsmessage/message.h"
#include "net/dnsmessage/parser.h"

namespace halvern::dnsmessage {
namespace {

using Bytes = std::vector<uint8_t>;

// A header with the given counts (questions, answers, authorities, additionals).
Bytes HeaderBytes(int qd, int an = 0, int ns = 0, int ar = 0) {
  return {0x12, 0x34, 0x01, 0x00, 0, uint8_t(qd), 0, uint8_t(an), 0, uint8_t(ns), 0, uint8_t(ar)};
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A query whose one question's name starts at offset 12 with `name`.
Bytes QueryWithName(const Bytes& name) { return Cat(Cat(HeaderBytes(1), name), {0, 1, 0, 1}); }

TEST(NameTest, ParsedNames) {
  const Bytes label = {3, 'W', 'w', 'W', 7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 0};
  struct Case {
    const char* what;
    Bytes msg;
    const char* want;  // nullptr: an error
  };
  // One label of 63 bytes, repeated: four make 256 wire bytes.
  Bytes long63 = {63};
  long63.resize(64, 'a');
  Bytes name255 = Cat(Cat(Cat(long63, long63), long63), {61});
  name255.resize(name255.size() + 61, 'b');
  name255.push_back(0);
  Bytes name256 = Cat(Cat(Cat(long63, long63), long63), {62});
  name256.resize(name256.size() + 62, 'b');
  name256.push_back(0);

  const Case cases[] = {
      {"mixed case kept", QueryWithName(label), "WwW.Example."},
      {"root", QueryWithName({0}), "."},
      {"255 bytes", QueryWithName(name255), ""},
      {"256 bytes", QueryWithName(name256), nullptr},
      {"reserved label type 01", QueryWithName({0x40, 0}), nullptr},
      {"reserved label type 10", QueryWithName({0x80, 0}), nullptr},
      {"label runs past the end", Cat(HeaderBytes(1), {5, 'a', 'b'}), nullptr},
      {"no terminating zero", Cat(HeaderBytes(1), {1, 'a'}), nullptr},
      {"label holding a dot", QueryWithName({3, 'a', '.', 'b', 0}), nullptr},
      {"pointer to itself", QueryWithName({0xC0, 12}), nullptr},
      {"pointer forwards", QueryWithName({0xC0, 14, 0}), nullptr},
      {"pointer into the header", QueryWithName({1, 'a', 0xC0, 0}), nullptr},
      {"truncated pointer", Cat(HeaderBytes(1), {0xC0}), nullptr},
      // "b" then a pointer back to the name's own start: a loop.
      {"pointer loop", QueryWithName({1, 'b', 0xC0, 12}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Parser p;
    ASSERT_TRUE(p.Start(c.msg).ok());
    Result<Question> q = p.Question();
    if (!c.want) {
      EXPECT_FALSE(q.ok());
      continue;
    }
    ASSERT_TRUE(q.ok()) << q.error().Message();
    if (*c.want) {
      EXPECT_EQ(q->Name, c.want);
    }
  }
}

// The second question points back into the first; the third into the
// second's pointer-ended name (a chain of two).
TEST(NameTest, BackwardPointerChains) {
  Bytes msg = HeaderBytes(3);
  msg = Cat(msg, {3, 'F', 'o', 'o', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1});        // 12: Foo.com.
  msg = Cat(msg, {1, 'x', 0xC0, 12, 0, 1, 0, 1});                             // 25: x.Foo.com.
  msg = Cat(msg, {1, 'y', 0xC0, 25, 0, 1, 0, 1});                             // y.x.Foo.com.
  Result<Message> m = Message::Parse(msg);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_EQ(m->Questions.size(), 3u);
  EXPECT_EQ(m->Questions[1].Name, "x.Foo.com.");
  EXPECT_EQ(m->Questions[2].Name, "y.x.Foo.com.");
}

// A chain of pointers, each leading two bytes further back, hidden in an
// unknown body; the second answer's owner name enters it. Legal, but it
// must stop at the bound.
TEST(NameTest, LongPointerChainIsBounded) {
  auto message = [](int pointers) {
    const int chain = pointers - 1;  // the owner name's own pointer is one
    Bytes body = {0};                // at offset 23: the root name
    for (int i = 0; i < chain; i++) {
      const int target = i == 0 ? 23 : 24 + 2 * (i - 1);
      body = Cat(body, {0xC0, uint8_t(target)});
    }
    Bytes msg = Cat(HeaderBytes(0, 2), {0, 0xFF, 0x00, 0, 1, 0, 0, 0, 0, 0, uint8_t(body.size())});
    msg = Cat(msg, body);
    const int last = 24 + 2 * (chain - 1);
    return Cat(msg, {0xC0, uint8_t(last), 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 1, 2, 3, 4});
  };
  Result<Message> ok = Message::Parse(message(kMaxPointers));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->Answers[1].Header.Name, ".");
  EXPECT_FALSE(Message::Parse(message(kMaxPointers + 1)).ok());
}

TEST(ParserTest, SectionsEndAndOrder) {
  // A header alone: the question section is empty at once.
  Parser p;
  ASSERT_TRUE(p.Start(HeaderBytes(0)).ok());
  Result<Question> q = p.Question();
  ASSERT_FALSE(q.ok());
  EXPECT_TRUE(Is(q.error(), ErrSectionDone()));

  EXPECT_FALSE(Parser().Start(Bytes(11, 0)).ok()) << "short header";
  EXPECT_FALSE(Parser().Question().ok()) << "not started";

  // One question, then an answer section claimed but made of garbage: the
  // question reads, since nothing past it is decoded until asked for.
  Bytes msg = Cat(QueryWithName({1, 'a', 0}), {0xFF, 0xFF, 0xFF});
  msg[7] = 1;  // one answer
  ASSERT_TRUE(p.Start(msg).ok());
  ASSERT_TRUE(p.Question().ok());
  EXPECT_FALSE(p.Answer().ok());

  // Skipping ahead reads past the earlier sections; going back fails.
  Message m;
  m.Questions = {{"q.", Type::A, Class::INET}};
  m.Answers = {{{.Name = "a."}, AResource{{1, 2, 3, 4}}}, {{.Name = "b."}, AResource{{5, 6, 7, 8}}}};
  m.Additionals = {{{.Name = "c.", .Type = Type::TXT}, TXTResource{{"t"}}}};
  Result<Bytes> wire = m.Build(false);
  ASSERT_TRUE(wire.ok());
  ASSERT_TRUE(p.Start(*wire).ok());
  Result<ResourceHeader> h = p.AnswerHeader();
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Name, "a.");
  EXPECT_EQ(h->Length, 4);
  // The unread body is skipped.
  h = p.AnswerHeader();
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Name, "b.");
  Result<Resource> r = p.Additional();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Body, ResourceBody(TXTResource{{"t"}}));
  EXPECT_TRUE(Is(p.Additional().error(), ErrSectionDone()));
  EXPECT_FALSE(p.Answer().ok());
  EXPECT_FALSE(Is(p.Answer().error(), ErrSectionDone()));
  EXPECT_FALSE(p.Body().ok()) << "no header pending";

  // Reset drops the message; Start begins afresh.
  p.Reset();
  EXPECT_FALSE(p.Question().ok());
  ASSERT_TRUE(p.Start(*wire).ok());
  EXPECT_EQ(p.Question()->Name, "q.");
}

// Bodies whose length disagrees with their contents.
TEST(ParserTest, MalformedBodies) {
  auto answer = [](uint16_t type, const Bytes& body) {
    Bytes msg = Cat(HeaderBytes(0, 1), {0, uint8_t(type >> 8), uint8_t(type), 0, 1, 0, 0, 0, 5, 0, uint8_t(body.size())});
    return Cat(msg, body);
  };
  struct Case {
    const char* what;
    Bytes msg;
  } cases[] = {
      {"A of 5 bytes", answer(1, {1, 2, 3, 4, 5})},
      {"AAAA of 4 bytes", answer(28, {1, 2, 3, 4})},
      {"CNAME with a byte after the name", answer(5, {0, 0})},
      {"CNAME name running past the body", answer(5, {1, 'a'})},
      {"TXT string past the body", answer(16, {5, 'a'})},
      {"SRV without target", answer(33, {0, 1, 0, 2, 0, 3})},
      {"SOA without timers", answer(6, {0, 0, 0, 0, 0, 1})},
      {"OPT option past the body", answer(41, {0, 8, 0, 9, 1})},
      {"body past the message", Cat(HeaderBytes(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 1})},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Message::Parse(c.msg).ok()) << c.what;
  }
  // Empty TXT and OPT bodies are well formed.
  EXPECT_TRUE(Message::Parse(answer(16, {})).ok());
  EXPECT_TRUE(Message::Parse(answer(41, {})).ok());
}

TEST(BuilderTest, BadNamesAndValues) {
  const std::string label64(64, 'a'), label63(63, 'a');
  const std::string name255 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b') + ".";
  ASSERT_EQ(name255.size() + 1, kMaxNameLen);
  struct Case {
    const char* what;
    ResourceHeader h;
    ResourceBody body;
    bool ok;
  } cases[] = {
      {"255-byte name", {.Name = name255}, AResource{}, true},
      {"256-byte name", {.Name = "c" + name255}, AResource{}, false},
      {"not fully qualified", {.Name = "a.b"}, AResource{}, false},
      {"empty name", {.Name = ""}, AResource{}, false},
      {"empty label", {.Name = "a..b."}, AResource{}, false},
      {"leading dot", {.Name = ".a."}, AResource{}, false},
      {"64-byte label", {.Name = label64 + "."}, AResource{}, false},
      {"CNAME target too long", {.Name = "a."}, CNAMEResource{"c" + name255}, false},
      {"SRV target not qualified", {.Name = "a."}, SRVResource{1, 1, 1, "t"}, false},
      {"SOA mailbox too long", {.Name = "a."}, SOAResource{"ns.", "c" + name255}, false},
      {"TXT string of 256 bytes", {.Name = "a."}, TXTResource{{std::string(256, 'x')}}, false},
      {"TXT string of 255 bytes", {.Name = "a."}, TXTResource{{std::string(255, 'x')}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Builder b(Header{});
    ASSERT_FALSE(b.StartAnswers());
    Error err = b.Resource(c.h, c.body);
    EXPECT_EQ(!err, c.ok) << err.Message();
    // The first error sticks: later calls and Finish return it.
    Result<Bytes> msg = b.Finish();
    EXPECT_EQ(msg.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(msg.error(), err);
    }
  }
  Builder b(Header{});
  ASSERT_FALSE(b.StartAnswers());
  EXPECT_TRUE(Is(b.Resource({.Name = "c" + name255}, AResource{}), ErrNameTooLong()));

  Builder order(Header{});
  ASSERT_FALSE(order.StartAnswers());
  EXPECT_TRUE(order.StartQuestions()) << "sections go forwards only";
  EXPECT_FALSE(order.Finish().ok());
}

TEST(BuilderTest, CompressionKeepsCase) {
  Message m;
  m.Questions = {{"www.Example.com.", Type::A, Class::INET}};
  m.Answers = {{{.Name = "www.Example.com."}, AResource{{1, 1, 1, 1}}},
               {{.Name = "mail.Example.com.", .Type = Type::CNAME}, CNAMEResource{"www.example.com."}}};
  Result<Bytes> plain = m.Build(false), packed = m.Build(true);
  ASSERT_TRUE(plain.ok() && packed.ok());
  // The first owner is a pointer to the question; the second shares
  // "Example.com."; the lower-case target shares only "com.".
  EXPECT_EQ(plain->size() - packed->size(), (17 - 2) + (18 - 7) + (5 - 2));
  Result<Message> back = Message::Parse(*packed);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace halvern::dnsmessage
