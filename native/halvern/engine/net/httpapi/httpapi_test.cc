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
  for (const std::string& v : std::vector<std::string>{"", "hello world!", "a+b%2&;=", std::string("\0\xff", 2)}) {
    Request r;
    r.raw_query = "k=" + QueryEscape(v);
    EXPECT_EQ(r.FormValue("k"), v) << r.raw_query;
  }
}

TEST(ResponseRecorderTest, FirstStatusWins) {
  ResponseRecorder w;
  w.Header().Set("A", "1");
  w.Write("x");
  w.WriteHeader(500);
  w.Header().Set("A", "2");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.sent_header().Get("A"), "1");
  EXPECT_EQ(w.body(), "x");
}

}  // namespace
}  // namespace halvern::httpapi
