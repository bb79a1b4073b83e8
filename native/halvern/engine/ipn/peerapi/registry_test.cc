#include <gtest/gtest.h>

#include "ipn/peerapi/peerapi.h"
#include "ipn/peerapi/wrappers.h"

namespace halvern::peerapi {
namespace {

TEST(PeerAPIRegistryTest, ExactAndPrefixTables) {
  int called = 0;
  RouteHandler h = [&](PeerAPIHandler&, httpapi::ResponseWriter&, const httpapi::Request&) { called++; };
  RegisterPeerAPIHandler("/test-registry/exact", h);
  RegisterPeerAPIHandler("/test-registry/dir/", h);
  RegisterPeerAPIPrefixHandler("/test-registry/pre", h);

  EXPECT_NE(LookupPeerAPIHandler("/test-registry/exact"), nullptr);
  EXPECT_EQ(LookupPeerAPIPrefixHandler("/test-registry/exactly"), nullptr);
  // A trailing "/" puts the path in both tables.
  EXPECT_NE(LookupPeerAPIHandler("/test-registry/dir/"), nullptr);
  EXPECT_NE(LookupPeerAPIPrefixHandler("/test-registry/dir/x"), nullptr);
  // A prefix registered directly needs no slash and is not exact.
  EXPECT_NE(LookupPeerAPIPrefixHandler("/test-registry/preX"), nullptr);
  EXPECT_EQ(LookupPeerAPIHandler("/test-registry/pre"), nullptr);
}

TEST(PeerAPIRegistryDeathTest, DuplicateAborts) {
  RouteHandler h = [](PeerAPIHandler&, httpapi::ResponseWriter&, const httpapi::Request&) {};
  RegisterPeerAPIHandler("/test-registry/dup", h);
  EXPECT_DEATH(RegisterPeerAPIHandler("/test-registry/dup", h), "duplicate PeerAPI handler \"/test-registry/dup\"");
}

TEST(PeerAPIWrappersTest, CountStatusAndBytes) {
  httpapi::ResponseRecorder rec;
  httpResponseWrapper w(rec);
  EXPECT_EQ(w.statusCode(), 0);
  w.WriteHeader(201);
  w.Write("hello");
  w.Write("!");
  EXPECT_EQ(w.statusCode(), 201);
  EXPECT_EQ(w.contentLength(), 6);
  EXPECT_EQ(rec.code(), 201);
  EXPECT_EQ(rec.body(), "hello!");

  requestBodyWrapper b(std::shared_ptr<httpapi::Body>(httpapi::StringBody("abcdefg")));
  std::array<uint8_t, 4> buf{};
  int64_t total = 0;
  for (;;) {
    auto n = b.Read(buf);
    if (!n.ok()) break;
    total += int64_t(*n);
  }
  EXPECT_EQ(total, 7);
  EXPECT_EQ(b.bytesRead(), 7);
}

TEST(PeerAPIURLTest, Forms) {
  EXPECT_EQ(PeerAPIURL(netip::MustParseAddr("100.64.0.1"), 58436), "http://100.64.0.1:58436");
  EXPECT_EQ(PeerAPIURL(netip::MustParseAddr("fd7a::1"), 1), "http://[fd7a::1]:1");
  EXPECT_EQ(PeerAPIURL(netip::MustParseAddr("100.64.0.1"), 0), "");
  EXPECT_EQ(PeerAPIURL(netip::Addr(), 80), "");
}

}  // namespace
}  // namespace halvern::peerapi
