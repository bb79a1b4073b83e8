/*
 * Tests the map stream from the bytes up: framing and buffer growth in readMapResponseMessage, the
 * keep-alive shortcut in mapSession::decodeMsg, the one-shot debug conversion, and the check of
 * ping URLs against the server's. The framing tests script a body as a list of chunks, so the
 * points where reads break are chosen by the test. The decoding tests watch the session's decode
 * counter to tell a real decode from a remembered one.
 */
#include "control/controlclient/map_request.h"

#include <algorithm>
#include <deque>
#include <string>

#include "control/controlclient/map_session.h"
#include "control/controlclient/ping.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/netio/conn.h"
#include "util/zstdframe/zstdframe.h"

namespace halvern::controlclient {
namespace {

using ::testing::HasSubstr;

// A body handing out its chunks one read at a time, then `end` (EOF when
// none).
class ChunkedMapBody final : public httpapi::Body {
 public:
  // An Error that holds nothing tests false, so leaving out `end` gives EOF.
  explicit ChunkedMapBody(std::deque<std::string> chunks, Error end = Error())
      : chunks_(std::move(chunks)), end_(end ? end : netio::ErrEOF()) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    while (!chunks_.empty() && chunks_.front().empty()) chunks_.pop_front();
    // Repeats on every later read, as chunks_ stays empty.
    if (chunks_.empty()) return end_;
    std::string& c = chunks_.front();
    // A read never crosses into the next chunk, so "a", "bc" takes at least two reads even with
    // room for all three bytes.
    const size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.data(), n, buf.data());
    c.erase(0, n);
    return n;
  }
  Error Close() override { return Error(); }

 private:
  std::deque<std::string> chunks_;
  Error end_;
};

// The length prefix of a frame, lowest byte first: 259 gives 03 01 00 00.
std::string MapLE32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Compressing the same text twice is expected to give the same bytes; the tests compress once and
// reuse the result where equality matters.
std::string Zstd(std::string_view json) {
  std::string out;
  zstdframe::AppendEncode(out, json, {});
  return out;
}

TEST(ReadMapResponseMessage, LengthsAtTheEdges) {
  struct Case {
    std::deque<std::string> chunks;
    std::string want_err;  // empty: the message is `want`
    std::string want;
  };
  // 268435456 is the limit itself and passes the length check, so that case fails only because its
  // bytes run out; one more is refused by the length alone.
  const Case cases[] = {
      {{}, "EOF", ""},
      {{"\x01\x00"}, "unexpected EOF", ""},
      {{MapLE32(0)}, "", ""},
      {{MapLE32(3), "a", "bc"}, "", "abc"},
      {{MapLE32(3), "ab"}, "unexpected EOF", ""},
      {{MapLE32(268435457)}, "map response message size 268435457 exceeds max 268435456", ""},
      {{MapLE32(0xFFFFFFFF)}, "map response message size 4294967295 exceeds max 268435456", ""},
      {{MapLE32(268435456), std::string(10, 'x')}, "unexpected EOF", ""},
  };
  for (const Case& c : cases) {
    ChunkedMapBody body(c.chunks);
    // Old content that must not show up in the message, the one of length 0 included.
    std::string buf = "left over";
    Error err = readMapResponseMessage(body, &buf);
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(buf, c.want);
    } else {
      EXPECT_EQ(err.Message(), c.want_err);
    }
  }
  // Another error of the body comes back as it is.
  const Error boom = Error::New("boom");
  // Two of five bytes arrive before the error, which must not be turned into "unexpected EOF".
  ChunkedMapBody failing({MapLE32(5), "ab"}, boom);
  std::string buf;
  EXPECT_EQ(readMapResponseMessage(failing, &buf), boom);
}

TEST(ReadMapResponseMessage, TheBufferGrowsWithWhatArrivesAndIsReused) {
  // The largest length, then 100 KiB: the buffer holds about what came.
  ChunkedMapBody big({MapLE32(kMaxMapMessageSize), std::string(100 << 10, 'x')});
  std::string buf;
  EXPECT_EQ(readMapResponseMessage(big, &buf).Message(), "unexpected EOF");
  // The first 64 KiB fill the buffer, it doubles to 128 KiB, the remaining 36 KiB arrive and the
  // body ends; the buffer is then cut to the 100 KiB received. The 256 MiB announced are never
  // allocated.
  EXPECT_EQ(buf.size(), size_t{100} << 10);
  EXPECT_LT(buf.capacity(), size_t{1} << 20);

  ChunkedMapBody two({MapLE32(5), "hello", MapLE32(3), "abc"});
  buf.clear();
  ASSERT_FALSE(readMapResponseMessage(two, &buf));
  EXPECT_EQ(buf, "hello");
  const char* data = buf.data();
  ASSERT_FALSE(readMapResponseMessage(two, &buf));
  EXPECT_EQ(buf, "abc");
  // The same address shows that the shorter message reused the memory.
  EXPECT_EQ(buf.data(), data);
}

// The session needs an updater, but decodeMsg alone delivers no map to it.
class DecodeTestUpdater final : public NetmapUpdater {
 public:
  void UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap>) override {}
};

TEST(DecodeMsg, OnlyThePlainKeepAliveIsRemembered) {
  DecodeTestUpdater u;
  mapSession ms(key::NewNode(), &u, nullptr);
  // Another spelling of a keep-alive decodes as one but is not remembered.
  const std::string spaced = Zstd(R"({"KeepAlive": true})");
  for (int i = 0; i < 2; ++i) {
    corvcfg::MapResponse r;
    ASSERT_FALSE(ms.decodeMsg(spaced, &r));
    EXPECT_TRUE(r.KeepAlive);
  }
  // Both rounds were decoded in full, as nothing was remembered after the first.
  EXPECT_EQ(ms.ztdDecodesForTest, 2);
  EXPECT_TRUE(ms.keepAliveZ.empty());

  const std::string plain = Zstd(R"({"KeepAlive":true})");
  for (int i = 0; i < 3; ++i) {
    corvcfg::MapResponse r;
    ASSERT_FALSE(ms.decodeMsg(plain, &r));
    EXPECT_TRUE(r.KeepAlive);
  }
  // Only the first of the three rounds adds to the 2 from above; the other two match the
  // remembered bytes.
  EXPECT_EQ(ms.ztdDecodesForTest, 3);
  EXPECT_EQ(ms.keepAliveZ, plain);

  corvcfg::MapResponse r;
  // Decompresses well, but an array is no MapResponse, so the error comes from the JSON step.
  EXPECT_THAT(ms.decodeMsg(Zstd("[1]"), &r).Message(), HasSubstr("response: "));
  // What a frame of length 0 hands over; it must be an error and not a keep-alive.
  EXPECT_TRUE(ms.decodeMsg("", &r));
}

TEST(NetmapFromMapResponseForDebug, ErrorsAndAMap) {
  persist::Persist p;
  p.PrivateNodeKey = key::NewNode();
  const persist::PersistView pv(p);
  corvcfg::MapResponse with_node;
  with_node.Node = corvcfg::Node{};
  with_node.Node->ID = 3;
  with_node.Node->StableID = corvcfg::StableNodeID("s3");
  with_node.Node->Name = "me.corvnet.test.";
  with_node.Node->Key = p.PrivateNodeKey.Public();
  corvcfg::MapResponse without_node;
  without_node.Domain = "d";

  // Each call gets past the checks before the one it is meant to hit: the response, then its node,
  // then the identity.
  EXPECT_EQ(NetmapFromMapResponseForDebug(Background(), pv, nullptr).error().Message(), "nil MapResponse");
  EXPECT_EQ(NetmapFromMapResponseForDebug(Background(), pv, &without_node).error().Message(),
            "MapResponse lacks Node");
  EXPECT_EQ(NetmapFromMapResponseForDebug(Background(), persist::PersistView(), &with_node).error().Message(),
            "PersistView invalid");
  Result<std::shared_ptr<const netmap::NetworkMap>> nm = NetmapFromMapResponseForDebug(Background(), pv, &with_node);
  ASSERT_TRUE(nm.ok()) << nm.error().Message();
  ASSERT_TRUE((*nm)->SelfNode.Valid());
  EXPECT_EQ((*nm)->SelfNode->StableID, corvcfg::StableNodeID("s3"));
  // The map's key comes from the identity passed in, whose public half the node carries too.
  EXPECT_EQ((*nm)->NodeKey, p.PrivateNodeKey.Public());
}

TEST(PingURL, OnlyTheServersSchemeAndHost) {
  const std::string server = "https://ctl.example.test";
  struct Case {
    std::string url;
    bool want;
  };
  // Letter case and port of the host may differ, the scheme may not. The host must match as a
  // whole: in the sixth case the server's name is only the front of a longer one, and in the
  // seventh it is user information before the "@", with evil.test as the host.
  const Case cases[] = {
      {"https://ctl.example.test/ping/1", true},
      {"https://CTL.example.test:8443/ping/1", true},
      {"http://ctl.example.test/ping/1", false},
      {"https://192.168.1.1/ping/1", false},
      {"https://ctl.example.test.evil.test/ping", false},
      {"https://ctl.example.test@evil.test/ping", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(pingURLOnServerHost(c.url, server), c.want) << c.url;
}

}  // namespace
}  // namespace halvern::controlclient
