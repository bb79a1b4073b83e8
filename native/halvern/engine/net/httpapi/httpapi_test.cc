/*
 * Pins down header canonicalisation, query and path escaping, the plain-text error reply and the
 * response recorder. The escaping tests feed each writer's output to its reader, so a change to
 * one side alone breaks the round trip. The last two tests inspect what the recorder committed
 * rather than the live headers.
 */
#include "net/httpapi/httpapi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvern::httpapi {
namespace {

TEST(HeaderTest, CanonicalNames) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-FORWARDED-FOR"), "X-Forwarded-For");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  Header h;
  h.Add("x-a", "1");
  h.Add("X-A", "2");
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_EQ(h.Values("x-a"), (std::vector<std::string>{"1", "2"}));
  h.Set("x-a", "3");
  EXPECT_EQ(h.Values("X-A"), std::vector<std::string>{"3"});
  h.Del("X-A");
  EXPECT_FALSE(h.Has("x-a"));
  EXPECT_EQ(h.Get("x-a"), "");
}

TEST(RequestTest, FormValueFromQuery) {
  Request r;
  // A repeated key yields its first value, and a pair that fails to decode (%zz) or holds a
  // semicolon reads the same as a missing one.
  r.raw_query = "a=1&key=hello+world%21&key=second&bad=%zz&empty=&flag&semi=1;x=2";
  EXPECT_EQ(r.FormValue("key"), "hello world!");
  EXPECT_EQ(r.FormValue("a"), "1");
  EXPECT_EQ(r.FormValue("bad"), "");
  EXPECT_EQ(r.FormValue("empty"), "");
  EXPECT_EQ(r.FormValue("flag"), "");
  EXPECT_EQ(r.FormValue("semi"), "");
  EXPECT_EQ(r.FormValue("missing"), "");
  r.raw_query = "k=%4";
  EXPECT_EQ(r.FormValue("k"), "");
}

// What QueryEscape writes, FormValue reads back unchanged.
TEST(RequestTest, QueryEscapeRoundTrips) {
  EXPECT_EQ(QueryEscape("a b&c=d/~é"), "a+b%26c%3Dd%2F~%C3%A9");
  // The explicit length keeps the NUL byte, which a plain literal conversion would stop at.
  for (const std::string& v : std::vector<std::string>{"", "hello world!", "a+b%2&;=", std::string("\0\xff", 2)}) {
    Request r;
    r.raw_query = "k=" + QueryEscape(v);
    EXPECT_EQ(r.FormValue("k"), v) << r.raw_query;
  }
}

TEST(PathTest, SegmentEscapeRoundTripsAndBadEscapesFail) {
  EXPECT_EQ(PathEscape("a b/c?d%e+f:@&=$,;~"), "a%20b%2Fc%3Fd%25e+f:@&=$,;~");
  for (const std::string& s : std::vector<std::string>{"", "file name.txt", "a/b?c#d", "100%", "é", std::string("\0\xff", 2)}) {
    Result<std::string> back = PathUnescape(PathEscape(s));
    ASSERT_TRUE(back.ok()) << s;
    EXPECT_EQ(*back, s);
  }
  // In a path a plus is literal and only %2B is decoded; the query form turns a plus into a space.
  EXPECT_EQ(*PathUnescape("a+b%2Bc"), "a+b+c");
  struct Bad {
    const char* in;
    const char* error;
  };
  // The message quotes from the faulty percent sign on, not the whole input: ab%4 is reported as
  // %4.
  for (const Bad& b : {Bad{"%zz", "invalid URL escape \"%zz\""}, Bad{"ab%4", "invalid URL escape \"%4\""},
                       Bad{"%", "invalid URL escape \"%\""}}) {
    Result<std::string> r = PathUnescape(b.in);
    ASSERT_FALSE(r.ok()) << b.in;
    EXPECT_EQ(r.error().Message(), b.error);
  }
}

TEST(ErrorTest, AnswersPlainTextWithALineFeed) {
  ResponseRecorder w;
  // A length set for some other body would be wrong for the error text, so Error has to drop it.
  w.Header().Set("Content-Length", "99");
  Error(w, "invalid localapi request", 403);
  EXPECT_EQ(w.code(), 403);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.sent_header().Has("Content-Length"));
  EXPECT_EQ(w.body(), "invalid localapi request\n");
}

TEST(ResponseRecorderTest, FirstStatusWins) {
  ResponseRecorder w;
  w.Header().Set("A", "1");
  // Write without a status commits 200 and freezes the headers, so the later 500 and A=2 have no
  // effect.
  w.Write("x");
  w.WriteHeader(500);
  w.Header().Set("A", "2");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.sent_header().Get("A"), "1");
  EXPECT_EQ(w.body(), "x");
}

}  // namespace
}  // namespace halvern::httpapi
