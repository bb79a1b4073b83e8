/*
 * Pins down what the request parser accepts and refuses, how form parameters are decoded and
 * encoded, and how RedactBody replaces secret values with their lengths.
 */
#include "devnet/svc/request.h"

#include "devnet/svc/faults.h"
#include "gtest/gtest.h"

namespace halvern::svc {
namespace {

TEST(ParseRequestHead, ReadsAndRefuses) {
  Result<Request> r = ParseRequestHead(
      "POST /api/v1/auth/login?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\nAUTHORIZATION:  Bearer t \r\n\r\n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->path, "/api/v1/auth/login");
  EXPECT_EQ(r->query, "x=1");
  EXPECT_EQ(r->content_length, 12u);
  // Sent as AUTHORIZATION with blanks on both sides of the value: this covers the case-blind
  // lookup and the trimming together.
  EXPECT_EQ(r->Header("Authorization"), "Bearer t");
  EXPECT_TRUE(r->keep_alive);
  EXPECT_FALSE(ParseRequestHead("GET / HTTP/1.0\r\n\r\n")->keep_alive);

  // Each head breaks one rule in an otherwise plain request. 99999999 is a valid number but
  // exceeds the 1 MiB body limit, and the last head lacks its blank line.
  for (const char* bad : {
           "GET / HTTP/2\r\n\r\n",
           "GET x HTTP/1.1\r\n\r\n",
           "GET  / HTTP/1.1\r\n\r\n",
           "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
           "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
           "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
           "GET / HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n",
           "GET / HTTP/1.1\r\nNo colon\r\n\r\n",
           "GET / HTTP/1.1\r\nX: a\x01\r\n\r\n",
           "GET / HTTP/1.1\r\nX: a\r\n",
       }) {
    EXPECT_FALSE(ParseRequestHead(bad).ok()) << bad;
  }
}

TEST(FormValue, DecodesTheFirst) {
  std::string v;
  EXPECT_TRUE(FormValue("a=1&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2F&a=2&s=x+y", "redirect_uri", &v));
  EXPECT_EQ(v, "http://127.0.0.1:5/");
  EXPECT_TRUE(FormValue("a=1&a=2", "a", &v));
  EXPECT_EQ(v, "1");
  // The cut-off escape "%2" must come through unchanged.
  EXPECT_TRUE(FormValue("s=x+y%2", "s", &v));
  EXPECT_EQ(v, "x y%2");
  EXPECT_FALSE(FormValue("ab=1", "a", &v));
  // The é is two bytes in UTF-8, and each is escaped on its own.
  EXPECT_EQ(QueryEscape("a b/é"), "a%20b%2F%C3%A9");
}

TEST(RedactBody, SecretsBecomeLengths) {
  // The keys come back in sorted order because the body is parsed and written again, hence
  // "nested" before "password".
  EXPECT_EQ(RedactBody(R"({"email":"a@b.c","password":"hunter22","nested":{"token":"abc"}})"),
            R"({"email":"a@b.c","nested":{"token":"len=3"},"password":"len=8"})");
  EXPECT_EQ(RedactBody("grant_type=authorization_code&code=abcd&code_verifier=xyz"),
            "grant_type=authorization_code&code=len=4&code_verifier=len=3");
  // Text of neither form is replaced whole by its length, here 20 characters.
  EXPECT_EQ(RedactBody("not json, not a form"), "len=20");
  EXPECT_EQ(RedactBody(""), "");
}

}  // namespace
}  // namespace halvern::svc
