// The desk pointer channel: shape ids and PNG, the capturer's reports, the
// host's cursor task on a fake clock (throttle, hide, the viewer's own
// moves, resends, the composite policy between viewers that draw the
// pointer and one that does not), and the viewer's checks of what arrives.
#include <openssl/evp.h>
#include <png.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/desktest/two_bridges.h"
#include "halvern/bridge/deskstream_ctl.h"
#include "halvern/bridge/deskstream_cursor.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_video_host.h"
#include "halvern/bridge/deskstream_viewer_session.h"

namespace halvern::bridge {
namespace {
namespace cursor_test {

using bridgetest::WaitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Like the decoder under test, but text that cannot be decoded gives an empty vector instead of an
// error.
std::vector<uint8_t> Unbase64(const std::string& s) {
  std::vector<uint8_t> out(s.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
  size_t pad = 0;
  for (size_t i = s.size(); i > 0 && s[i - 1] == '=' && pad < 2; --i) ++pad;
  out.resize(n < 0 ? 0 : size_t(n) - pad);
  return out;
}

std::string Base64(const std::vector<uint8_t>& b) {
  std::string out(4 * ((b.size() + 2) / 3), '\0');
  out.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), int(b.size()))));
  return out;
}

// A w x h bitmap, every pixel BGRA = the given bytes.
std::vector<uint8_t> Bitmap(int64_t w, int64_t h, std::vector<uint8_t> px = {0, 0, 0xFF, 0xFF}) {
  // The default pixel is opaque red: blue 0, green 0, red 255, alpha 255. px must be four bytes
  // long for the result to match w x h.
  std::vector<uint8_t> out;
  for (int64_t i = 0; i < w * h; ++i) out.insert(out.end(), px.begin(), px.end());
  return out;
}

TEST(DeskCursorID, FNV1aOverBitmapAndHotspot) {
  const std::vector<uint8_t> a = {'a'};
  // The published FNV-1a result for the single letter "a"; it fails if the xor and the
  // multiplication change places.
  EXPECT_EQ(deskFNV1a64(a), 0xaf63dc4c8601ec8cULL);
  // Pins the whole recipe, including the hotspot's byte order and the cleared top bit, to one
  // fixed number.
  EXPECT_EQ(deskCursorID(Bitmap(1, 1), 0, 0), 6157389796974382795);
  EXPECT_NE(deskCursorID(Bitmap(1, 1), 0, 1), deskCursorID(Bitmap(1, 1), 0, 0));
  // Varies both the pixel and the hotspot. The negative rows wrap to large 32-bit values, and the
  // id must still not be negative.
  for (int i = 0; i < 64; ++i) EXPECT_GE(deskCursorID(Bitmap(1, 1, {uint8_t(i), 1, 2, 3}), i, -i), 0);
}

TEST(EncodeDeskCursorPNG, DecodesToTheSameStraightAlphaPixels) {
  // Blue, green, red, alpha per pixel; half-transparent ones must keep
  // their colour (no premultiplying).
  const std::vector<uint8_t> bgra = {0x10, 0x20, 0x30, 0xFF, 0x00, 0x00, 0xFF, 0x80, 0xFF, 0xFF, 0xFF, 0x00,
                                     0x01, 0x02, 0x03, 0x04, 0x40, 0x80, 0xC0, 0x7F, 0x00, 0x00, 0x00, 0xFF};
  // Three by two pixels of four bytes make the 24 bytes above. The hotspot plays no part in the
  // pixels compared below.
  Result<deskCursorShape> shape =
      encodeDeskCursorPNG({.id = 9, .w = 3, .h = 2, .hotX = 1, .hotY = 1, .pw = 3, .ph = 2, .pixels = bgra});
  ASSERT_TRUE(shape.ok()) << shape.error().Message();
  EXPECT_EQ(shape->id, 9);
  const std::vector<uint8_t> png = Unbase64(shape->base64PNG);
  // Decodes with libpng's simplified reader, a path separate from the encoder's. The version must
  // be set before the first call, or libpng refuses the struct.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_memory(&img, png.data(), png.size()), 0) << img.message;
  EXPECT_EQ(img.width, 3u);
  EXPECT_EQ(img.height, 2u);
  // Asking for BGRA makes libpng undo the channel swap, so the result can be compared with the
  // input byte for byte.
  img.format = PNG_FORMAT_BGRA;
  std::vector<uint8_t> got(PNG_IMAGE_SIZE(img));
  // No background is given, so alpha is returned and not blended away; a stride of 0 means rows
  // without gaps.
  ASSERT_NE(png_image_finish_read(&img, nullptr, got.data(), 0, nullptr), 0) << img.message;
  EXPECT_EQ(got, bgra);
}

// ---- the host ----

class DeskCursorHostTest : public ::testing::Test {
 protected:
  // Starts the host on bridge b; the tests then reach it through h().
  void SetUp() override { ASSERT_NE(t.b.b->EnableDeskStream(true).find(R"("running":true)"), std::string::npos); }

  // One viewer as the host sees it: its session, plus the far end of its connection, where the
  // test reads what the host sent.
  struct Viewer {
    std::shared_ptr<deskSession> s;
    std::unique_ptr<DeskLineReader> reader;
    // Skips control lines of other types. The prefix includes the closing quote, so
    // "ctl.cursor_req" would not match. A read failure, such as the 30-second deadline, comes back
    // as text and shows up in the failed comparison instead of hanging the test.
    std::string Next() {
      for (;;) {
        Result<std::string> l = reader->ReadLine();
        if (!l.ok()) return "error: " + l.error().Message();
        if (l->starts_with(R"({"t":"ctl.cursor")")) return *l;
      }
    }
  };
  // A session as the control channel leaves it after its welcome.
  Viewer Open(const std::string& name, bool local_cursor) {
    // The session writes to near, and the test reads the same bytes from far.
    auto [near, far] = bridgetest::LoopbackConnPair();
    (void)far->SetReadDeadline(Time::Now().Add(seconds(30)));
    Result<DeskOpened> r = h()->hooks->Open(DeskPeer{.name = name, .stable_id = "n" + name},
                                            netip::MustParseAddrPort("127.0.0.1:5000"),
                                            {.videoPort = 5000, .localCursor = local_cursor},
                                            std::make_shared<DeskCtlWriter>(near));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    r->session->ready = true;
    applyDeskCursorPolicy(*r->session);
    return Viewer{r->session, std::make_unique<DeskLineReader>(far)};
  }
  std::shared_ptr<deskStreamHost> h() { return t.b.b->DeskHostForTest(); }
  void Report(const std::vector<uint8_t>& bgra, const std::string& meta) { t.b.b->OnDeskCursor(bgra, meta); }
  // The capturer records many kinds of call; this keeps just the pointer setting, in call order.
  std::vector<std::string> CompositeCalls() {
    std::vector<std::string> out;
    for (const std::string& c : t.capturer->calls.Calls()) {
      if (c.starts_with("SetCompositeCursor")) out.push_back(c);
    }
    return out;
  }
  // Polls, because the line may be logged by another task after the call under test has returned.
  bool Logged(const std::string& line) {
    return WaitUntil([&] { return t.b.BackendLog().find(line) != std::string::npos; });
  }
  // The full message for a 1x1 shape, which callers compare as exact text. The hotspot fields are
  // missing because they are zero and so omitted; rest supplies the position and visibility that
  // close the object.
  std::string Shape(int64_t id, const std::string& rest) {
    return Sprintf(R"({"t":"ctl.cursor","id":%d,"w":1,"h":1,"data":"%s","pw":1,"ph":1,%s})", id, png1x1, rest);
  }

  desktest::TwoBridges t;
  // The id is left at 0 here, since only the Base64 text is used.
  std::string png1x1 = encodeDeskCursorPNG({.w = 1, .h = 1, .pixels = Bitmap(1, 1)}).value().base64PNG;
  const int64_t id1 = deskCursorID(Bitmap(1, 1), 0, 0);
};

// The bounds tried are a side of 513, one byte too few for 512 x 512 (4 * 512 * 512 = 1,048,576),
// a zero width, and finally the largest bitmap that is accepted.
TEST_F(DeskCursorHostTest, ReportsOutsideTheLimitsChangeNothing) {
  struct Case {
    int64_t w, h;
    size_t bytes;
    std::string log;  // empty: accepted
  };
  // The accepted report stands last, so cursorSeen is still false when each rejected one is
  // checked.
  for (const Case& c : std::vector<Case>{
           {513, 10, 4 * 513 * 10, "deskstream: cursor shape 513x10 exceeds the 512 px cap"},
           {512, 512, 1'048'575, "deskstream: cursor shape 512x512 needs 1048576 bytes, got 1048575"},
           {0, 4, 16, "deskstream: cursor shape with no geometry (0x4)"},
           {512, 512, 1'048'576, ""},
       }) {
    Report(std::vector<uint8_t>(c.bytes, 0x7F), Sprintf(R"({"w":%d,"h":%d,"x":5,"y":6,"v":true})", c.w, c.h));
    // cursorMu guards the host's pending pointer state. The lock ends with each round, before the
    // next report is made.
    MutexLock l(h()->cursorMu);
    EXPECT_EQ(h()->cursorSeen, c.log.empty()) << c.w << "x" << c.h << " " << c.bytes;
    if (!c.log.empty()) {
      EXPECT_TRUE(Logged(c.log));
    } else {
      EXPECT_EQ(h()->cursorPending.w, 512);
      EXPECT_EQ(h()->cursorPending.pw, 512) << "no point size: the bitmap's";
      EXPECT_EQ(h()->cursorPending.x, 5);
    }
  }
  // Only the start of the log line is matched, as the rest is the parser's own wording.
  Report({}, "{not json");
  EXPECT_TRUE(Logged("deskstream: malformed cursor meta: "));
}

TEST_F(DeskCursorHostTest, MovesAreThrottledWhileShapeAndVisibilityGoAtOnce) {
  Viewer a = Open("a", true);
  // Carries no pixels, so the host has a position but no shape and sends id 0.
  Report({}, R"({"x":1,"y":1,"v":true})");
  EXPECT_EQ(a.Next(), R"({"t":"ctl.cursor","id":0,"x":1,"y":1,"visible":true})") << "no shape known yet";

  // Moves well past the 100 ms throttle, so that t0 is the time of the shape message and the next
  // deadline can be counted from it.
  t.b.clock->Advance(milliseconds(200));
  const Time t0 = t.b.clock->Now();
  Report(Bitmap(1, 1), R"({"w":1,"h":1,"x":2,"y":2,"v":true})");
  EXPECT_EQ(a.Next(), Shape(id1, R"("x":2,"y":2,"visible":true)"));
  t.b.clock->Advance(milliseconds(20));
  Report({}, R"({"x":3,"y":3,"v":true})");
  Report({}, R"({"x":4,"y":4,"v":true})");
  // Held until 100 ms after the message before; the newest position wins.
  EXPECT_TRUE(WaitUntil([&] { return t.b.clock->ArmedAt(t0.Add(milliseconds(100))) > 0; }));
  // 20 + 80 ms lands exactly on t0 + 100 ms. The clock moves only once the timer is seen armed,
  // which keeps the test from racing the cursor task.
  t.b.clock->Advance(milliseconds(80));
  // The position 3,3 is never sent because 4,4 replaced it while waiting. The shape is already
  // with the viewer, so only its id goes.
  EXPECT_EQ(a.Next(), Sprintf(R"({"t":"ctl.cursor","id":%d,"x":4,"y":4,"visible":true})", id1));
  // No time has passed since the last message, so this arrives only because a change of visibility
  // is not throttled.
  Report({}, R"({"x":4,"y":4,"v":false})");
  EXPECT_EQ(a.Next(), Sprintf(R"({"t":"ctl.cursor","id":%d,"x":4,"y":4,"visible":false})", id1)) << "at once";
}

TEST_F(DeskCursorHostTest, TheViewersOwnMovesSuppressPositionsFor300ms) {
  Viewer a = Open("a", true);
  Report(Bitmap(1, 1), R"({"w":1,"h":1,"x":1,"y":1,"v":true})");
  EXPECT_EQ(a.Next(), Shape(id1, R"("x":1,"y":1,"visible":true)"));
  {
    MutexLock l(a.s->hidMu);
    // Stands in for a pointer move that this viewer sent to the host; hidMu guards the field.
    a.s->lastCursorMoveInjected = t.b.clock->Now();
  }
  t.b.clock->Advance(milliseconds(100));
  Report({}, R"({"x":2,"y":2,"v":true})");  // the viewer's own move: nothing
  const std::vector<uint8_t> other = Bitmap(1, 1, {1, 2, 3, 4});
  const int64_t id2 = deskCursorID(other, 0, 0);
  // Still 100 ms into the 300 ms window. A new shape must go out even so, but marked self and
  // without x and y. Reading it as the very next message also proves that the move to 2,2 was not
  // sent.
  Report(other, R"({"w":1,"h":1,"x":3,"y":3,"v":true})");
  const std::string png2 = encodeDeskCursorPNG({.w = 1, .h = 1, .pixels = other}).value().base64PNG;
  EXPECT_EQ(a.Next(), Sprintf(R"({"t":"ctl.cursor","id":%d,"w":1,"h":1,"data":"%s","pw":1,"ph":1,)"
                              R"("self":true,"visible":true})",
                              id2, png2));
  // 100 + 200 ms is exactly 300 ms after the injected move, so the window must already be over at
  // its limit.
  t.b.clock->Advance(milliseconds(200));
  Report({}, R"({"x":5,"y":5,"v":true})");
  EXPECT_EQ(a.Next(), Sprintf(R"({"t":"ctl.cursor","id":%d,"x":5,"y":5,"visible":true})", id2));
}

TEST_F(DeskCursorHostTest, OneShapeResendASecond) {
  Viewer a = Open("a", true);
  Report(Bitmap(1, 1), R"({"w":1,"h":1,"x":1,"y":1,"v":true})");
  EXPECT_EQ(a.Next(), Shape(id1, R"("x":1,"y":1,"visible":true)"));
  t.b.clock->Advance(seconds(1));
  // The viewer already holds this shape, yet a request brings the image again and not just the id.
  handleDeskCursorReq(*a.s, R"({"t":"ctl.cursor_req"})");
  EXPECT_EQ(a.Next(), Shape(id1, R"("x":1,"y":1,"visible":true)"));
  handleDeskCursorReq(*a.s, R"({"t":"ctl.cursor_req"})");  // within the second: ignored
  // Gives the test something to read after the ignored request: had that one been answered, the
  // next line would carry the image.
  Report({}, R"({"x":1,"y":1,"v":false})");
  EXPECT_EQ(a.Next(), Sprintf(R"({"t":"ctl.cursor","id":%d,"x":1,"y":1,"visible":false})", id1));
}

TEST_F(DeskCursorHostTest, AViewerWithoutLocalCursorTurnsCompositeOn) {
  // With just this viewer, which draws the pointer itself, the capturer is told to leave it out of
  // the video.
  Viewer a = Open("a", true);
  EXPECT_EQ(CompositeCalls(), std::vector<std::string>{"SetCompositeCursor false"}) << "told once at first";
  Report(Bitmap(1, 1), R"({"w":1,"h":1,"x":1,"y":1,"v":true})");
  EXPECT_EQ(a.Next(), Shape(id1, R"("x":1,"y":1,"visible":true)"));

  Viewer b = Open("b", false);
  // The pointer now comes with the video for everyone, so viewer a is told to hide its own; id 0
  // names no shape.
  EXPECT_EQ(a.Next(), R"({"t":"ctl.cursor","id":0,"visible":false})");
  EXPECT_EQ(CompositeCalls(), (std::vector<std::string>{"SetCompositeCursor false", "SetCompositeCursor true"}));
  Report({}, R"({"x":7,"y":7,"v":true})");  // kept while the video shows the pointer

  // With b gone, no viewer needs the pointer in the video. The position reported meanwhile, 7,7,
  // now reaches a, without image data because a kept the shape.
  t.b.b->DeskHostForTest()->hooks->Close(b.s);
  EXPECT_EQ(a.Next(), Sprintf(R"({"t":"ctl.cursor","id":%d,"x":7,"y":7,"visible":true})", id1));
  EXPECT_EQ(CompositeCalls(), (std::vector<std::string>{"SetCompositeCursor false", "SetCompositeCursor true",
                                                        "SetCompositeCursor false"}));
}

TEST_F(DeskCursorHostTest, ARefusedCompositeSettingIsTriedAgain) {
  // Makes the capturer answer this call with an error until the script is replaced.
  t.capturer->calls.Fail("SetCompositeCursor", Error::New("no overlay"));
  Viewer a = Open("a", true);
  EXPECT_TRUE(Logged("deskstream: capturer refused compositeCursor=false: no overlay"));
  // After a refusal the host keeps its old value and records that the capturer has not been told;
  // that mark is what lets a later policy run ask again.
  EXPECT_TRUE(h()->compositeCursor);
  EXPECT_FALSE(h()->capturerTold);
  // An empty Error ends the scripted failure.
  t.capturer->calls.Fail("SetCompositeCursor", Error());
  // Another viewer that draws the pointer itself leaves the wanted setting at false, so the
  // setting goes through here as a retry and not because the wish changed.
  Viewer b = Open("b", true);
  EXPECT_FALSE(h()->compositeCursor);
  EXPECT_TRUE(h()->capturerTold);
}

// Run without the cursor task: no report wakes it.
TEST_F(DeskCursorHostTest, The33rdShapeEmptiesTheCacheAndTheViewersIDs) {
  Viewer a = Open("a", true);
  std::map<int64_t, deskCursorShape> cache;
  // Calls the broadcast directly with a cache owned by the test, so its size can be checked. Each
  // i gives a different grey pixel and therefore a different id.
  auto send = [&](uint8_t i) {
    const std::vector<uint8_t> px = Bitmap(1, 1, {i, i, i, 0xFF});
    broadcastDeskCursor(*t.b.b, *h(), cache, {.id = deskCursorID(px, 0, 0), .w = 1, .h = 1, .pixels = px});
    return a.Next();
  };
  // Fills the cache and the viewer's id set to their limit of 32, each shape travelling with its
  // image.
  for (uint8_t i = 0; i < 32; ++i) EXPECT_NE(send(i).find(R"("data")"), std::string::npos);
  EXPECT_EQ(cache.size(), 32u);
  EXPECT_EQ(a.s->cursor.ids.size(), 32u);
  EXPECT_EQ(send(0).find(R"("data")"), std::string::npos) << "held by the viewer";
  // One shape over the limit clears both collections instead of evicting a single entry, so each
  // holds just this newcomer afterwards.
  EXPECT_NE(send(32).find(R"("data")"), std::string::npos);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(a.s->cursor.ids.size(), 1u);
  EXPECT_NE(send(0).find(R"("data")"), std::string::npos) << "forgotten, so it travels again";
}

// ---- the viewer ----

class DeskCursorViewerTest : public ::testing::Test {
 protected:
  // Here the test plays the host: the viewer session writes its requests to near, and the test
  // reads them from far.
  void SetUp() override {
    auto [near, far] = bridgetest::LoopbackConnPair();
    (void)far->SetReadDeadline(Time::Now().Add(seconds(30)));
    s = std::make_shared<deskViewerSession>(*t.a.b, DeskServices::Of(*t.a.b).Env());
    // This number reappears in the notes, the log lines and the lookups by session below.
    s->id = 5;
    s->ctl = std::make_shared<DeskCtlWriter>(near);
    host = std::make_unique<DeskLineReader>(far);
    // Registration lets DeskStreamCursor find the session by its id; TearDown takes it out again
    // while the bridge is still alive.
    ASSERT_TRUE(DeskViewerBridge::Register(*t.a.b, s));
  }
  void TearDown() override { (void)DeskViewerBridge::Remove(*t.a.b, *s); }

  // Declared before s, which is built on one of its bridges, so that it is destroyed after this
  // fixture's reference to s.
  desktest::TwoBridges t;
  std::shared_ptr<deskViewerSession> s;
  std::unique_ptr<DeskLineReader> host;
  std::string png = encodeDeskCursorPNG({.w = 32, .h = 32, .pixels = Bitmap(32, 32)}).value().base64PNG;
};

TEST_F(DeskCursorViewerTest, ShapeChecks) {
  const std::string png31 = encodeDeskCursorPNG({.w = 31, .h = 32, .pixels = Bitmap(31, 32)}).value().base64PNG;
  struct Case {
    deskCtlCursor m;
    std::string err;
  };
  // Each failing case gets past the checks before the one it aims at. The oversized text is the
  // cap plus 4, still a multiple of 4, so it fails on size alone; the GIF header is 8 bytes, long
  // enough to fail on the signature itself. The last case puts the hotspot on 31, the final legal
  // column and row.
  for (const Case& c : std::vector<Case>{
           {{.w = 0, .h = 32, .data = png}, "shape has no geometry"},
           {{.w = 513, .h = 32, .data = png}, "shape exceeds the dimension cap"},
           {{.w = 32, .h = 32, .hotX = 32, .data = png}, "hotspot falls outside the bitmap"},
           {{.w = 32, .h = 32, .hotY = -1, .data = png}, "hotspot falls outside the bitmap"},
           {{.w = 32, .h = 32, .data = std::string(kDeskCursorMaxData + 4, 'A')}, "payload exceeds the cap"},
           {{.w = 32, .h = 32, .data = "not base64!"}, "illegal base64 data: length not a multiple of 4"},
           {{.w = 32, .h = 32, .data = Base64({'G', 'I', 'F', '8', '9', 'a', 0, 0})}, "png: not a PNG file"},
           {{.w = 32, .h = 32, .data = png31}, "bitmap dimensions disagree with the declared size"},
           {{.w = 32, .h = 32, .hotX = 31, .hotY = 31, .data = png, .phx = -1}, ""},
       }) {
    Result<deskViewerCursorShape> r = decodeDeskCursorShape(c.m);
    // Success is mapped to an empty message, so one comparison covers accepted and rejected shapes
    // alike.
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.err);
    if (r.ok()) {
      EXPECT_EQ(r->pw, 32) << "the bitmap size stands in for points";
      EXPECT_EQ(r->phx, 31) << "a point hotspot below 0: the bitmap's";
    }
  }
}

TEST_F(DeskCursorViewerTest, ARejectedShapeAsksAgainAndChangesNothing) {
  const std::string png31 = encodeDeskCursorPNG({.w = 31, .h = 32, .pixels = Bitmap(31, 32)}).value().base64PNG;
  // The image is 31 pixels wide but declared as 32, so it gets as far as the comparison with the
  // PNG header.
  viewerApplyCursor(*s, {.id = 7, .w = 32, .h = 32, .data = png31, .x = 1, .visible = true});
  Result<std::string> line = host->ReadLine();
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, R"({"t":"ctl.cursor_req"})");
  EXPECT_TRUE(WaitUntil([&] {
    return t.a.BackendLog().find(
               "deskstream: viewer 5: cursor shape 7 rejected: bitmap dimensions disagree with the declared size") !=
           std::string::npos;
  }));
  // No note reached the listener, and the record below still has x at 0 although the message
  // carried 1: a rejected shape takes its position down with it.
  EXPECT_TRUE(t.cursor->Docs().empty());
  EXPECT_EQ(t.a.b->DeskStreamCursor(5, 0), R"({"ok":true,"have":false,"id":0,"visible":false,"x":0,"y":0})");
}

TEST_F(DeskCursorViewerTest, NotesCarryGeometryAndTheReplyTheImage) {
  viewerApplyCursor(*s, {.id = 7, .w = 32, .h = 32, .hotX = 2, .data = png, .x = 10, .y = 20, .visible = true});
  // A self message has no position. Its note leaves out x and y, while the record keeps 10,20, as
  // the replies below show.
  viewerApplyCursor(*s, {.id = 7, .self = true, .visible = true});
  EXPECT_EQ(t.cursor->Docs(),
            (std::vector<std::string>{
                R"({"type":"cursor","session":5,"ok":true,"have":true,"id":7,"visible":true,"x":10,"y":20,)"
                R"("w":32,"h":32,"hotX":2,"pw":32,"ph":32})",
                R"({"type":"cursor","session":5,"ok":true,"have":true,"id":7,"self":true,"visible":true,)"
                R"("w":32,"h":32,"hotX":2,"pw":32,"ph":32})"}));
  const std::string geometry = R"({"ok":true,"have":true,"id":7,"visible":true,"x":10,"y":20,"w":32,"h":32,"hotX":2,)"
                               R"("pw":32,"ph":32)";
  // The second argument is the shape id the caller already holds. With 0 the reply includes the
  // image; with 7, the current shape, it carries the geometry alone.
  EXPECT_EQ(t.a.b->DeskStreamCursor(5, 0), geometry + R"(,"data":")" + png + R"("})");
  EXPECT_EQ(t.a.b->DeskStreamCursor(5, 7), geometry + "}");
  // Session 6 was never registered, so the reply is an error with the other fields at zero.
  EXPECT_EQ(t.a.b->DeskStreamCursor(6, 0),
            R"({"ok":false,"have":false,"id":0,"visible":false,"x":0,"y":0,"error":"session not found"})");

  // An id without a shape asks for it, once within a second.
  viewerApplyCursor(*s, {.id = 8, .x = 1, .visible = true});
  viewerApplyCursor(*s, {.id = 8, .x = 2, .visible = true});
  Result<std::string> line = host->ReadLine();
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, R"({"t":"ctl.cursor_req"})");
}

}  // namespace cursor_test
}  // namespace
}  // namespace halvern::bridge
