/*
 * Feeds short JSON documents to the desk record parsers and checks their defaults, fallbacks and
 * errors, then checks how upsertDeskTransfers merges a batch. One document often mixes good,
 * missing and oddly typed values, so that several rules are tested at once. Error cases compare
 * only the kind of the error, through testing::ErrorKind, which leaves message texts free to
 * change.
 */
#include "app/bridge/halvern/desk_records.h"

#include <gtest/gtest.h>

#include "app/bridge/halvern/desk_ops.h"
#include "app/bridge/halvern/errors.h"
#include "app/bridge/halvern/testing/error_kind.h"

namespace velmora::bridge {
namespace {

TEST(DeskRecordsTest, SessionDefaultsAndInputSpace) {
  EXPECT_EQ(*DeskStreamSession::fromJson(""), DeskStreamSession{});
  halvern::Result<DeskStreamSession> s = DeskStreamSession::fromJson(
      R"({"ok":true,"sessionId":4,"width":1920,"height":1080,"hidWidth":0,"hidHeight":1200,
          "displays":[{"id":1,"name":"A"},7,{"id":2.9,"primary":true}]})");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // The width comes from the video because hidWidth is 0; the height comes from hidHeight although
  // the video has one.
  EXPECT_EQ(s->hostInputSize(), (std::pair<double, double>{1920.0, 1200.0}));
  EXPECT_DOUBLE_EQ(s->scaleFactor, 1.0);
  // The bare 7 between the two objects is skipped, so the second object ends up at index 1. Its id
  // of 2.9 is cut to 2, not rounded to 3.
  ASSERT_EQ(s->displays.size(), 2u);
  EXPECT_EQ(s->displays[1].id, 2);
  EXPECT_TRUE(s->displays[1].primary);
  // An object with a bad field is not skipped as the 7 was; it fails the whole session.
  EXPECT_EQ(testing::ErrorKind(DeskStreamSession::fromJson(R"({"displays":[{"name":1}]})").error()), "Type");
}

TEST(DeskRecordsTest, StatsSizeAndTiming) {
  halvern::Result<DeskStreamStats> s =
      DeskStreamStats::fromJson(R"({"width":1280,"height":0,"timing":{"a":1.9,"b":"x"},"fps":29.97})");
  ASSERT_TRUE(s.ok());
  // A height of 0 is enough to lose the size, even with a good width.
  EXPECT_FALSE(s->encodedSize().has_value());
  EXPECT_EQ(s->timing, (std::map<std::string, int64_t>{{"a", 1}}));
  // An array under "timing" is ignored without an error, unlike a wrongly typed plain field.
  EXPECT_FALSE(DeskStreamStats::fromJson(R"({"timing":[1]})")->timing.has_value());
  EXPECT_EQ(DeskStreamStats::fromJson(R"({"width":2,"height":3})")->encodedSize(), (std::pair<int64_t, int64_t>{2, 3}));
}

// The rows cover a pixel size of 0, all four values given, and values that are negative,
// fractional or missing. In the last row h is missing as well, so ph falls back to 0.
TEST(DeskRecordsTest, CursorPixelGeometryFallsBackToTheShape) {
  struct Case {
    const char* doc;
    int64_t pw, ph, phx, phy;
  } cases[] = {
      {R"({"w":32,"h":16,"pw":0,"hotX":3,"hotY":4})", 32, 16, 3, 4},
      {R"({"w":32,"h":16,"pw":64,"ph":32,"phx":6,"phy":8,"hotX":3,"hotY":4})", 64, 32, 6, 8},
      {R"({"w":32,"pw":-1,"phx":0.5,"hotX":3})", 32, 0, 3, 0},
  };
  for (const Case& c : cases) {
    halvern::Result<DeskStreamCursor> k = DeskStreamCursor::fromJson(c.doc);
    ASSERT_TRUE(k.ok()) << c.doc;
    EXPECT_EQ((std::vector<int64_t>{k->pw, k->ph, k->phx, k->phy}), (std::vector<int64_t>{c.pw, c.ph, c.phx, c.phy}))
        << c.doc;
  }
}

TEST(DeskRecordsTest, ViewersFromRepliesAndEvents) {
  halvern::Result<DeskViewersSnapshot> e = DeskViewersSnapshot::fromEventJson(R"({"type":"deskViewers"})");
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->running);
  EXPECT_TRUE(e->viewers.empty());
  // The one event that reads as not running is the empty text.
  EXPECT_FALSE(DeskViewersSnapshot::fromEventJson("")->running);
  halvern::Result<DeskViewersSnapshot> r = DeskViewersSnapshot::fromJson(
      R"({"ok":true,"viewers":[{"sessionId":1,"connectedAt":0},3,{"sessionId":2,"connectedAt":1700000000123}]})");
  ASSERT_TRUE(r.ok());
  // "running" is missing from this reply, and "ok":true does not stand in for it.
  EXPECT_FALSE(r->running);
  ASSERT_EQ(r->viewers.size(), 2u);
  // A connectedAt of 0 means no time, not the start of 1970.
  EXPECT_FALSE(r->viewers[0].connectedAt.has_value());
  EXPECT_EQ(r->viewers[1].connectedAt, (Timestamp{1700000000123000, false}));
  // 1e16 is a number the reader accepts; the error comes from scaling it to microseconds, which
  // overflows.
  EXPECT_EQ(testing::ErrorKind(DeskViewerInfo::fromMap(Json::parse(R"({"connectedAt":1e16})")).error()), "Type");
}

TEST(DeskRecordsTest, ClipboardAndFileResults) {
  EXPECT_EQ(*DeskClipboardPoll::fromJson(R"({"text":"","img":"/c.png","imgHash":"h"})"),
            (DeskClipboardPoll{std::nullopt, "/c.png", "h"}));
  // The good "a" does not save the list: one item that is not a text fails the record.
  EXPECT_EQ(testing::ErrorKind(DeskFileSendResult::fromJson(R"({"ids":["a",1]})").error()), "Type");
  EXPECT_EQ(DeskFileSendResult::fromJson(R"({"ok":true,"batchId":"b","ids":["a"]})")->ids,
            std::vector<std::string>{"a"});
}

TEST(DeskRecordsTest, TransferDefaultsProgressAndTerminalStates) {
  DeskFileTransfer t = *DeskFileTransfer::fromMap(Json::parse(R"({"id":"x"})"));
  EXPECT_EQ(t.status, "queued");
  EXPECT_EQ(t.dir, "up");
  struct Case {
    int64_t sent, total;
    // The pairs cover a total of 0, a plain half, more sent than the total, and a negative count.
    double want;
  } cases[] = {{5, 0, 0.0}, {5, 10, 0.5}, {20, 10, 1.0}, {-5, 10, 0.0}};
  for (const Case& c : cases) {
    t.sentBytes = c.sent;
    t.totalBytes = c.total;
    EXPECT_DOUBLE_EQ(t.progress(), c.want) << c.sent << "/" << c.total;
  }
  for (const char* s : {"done", "failed", "canceled"}) {
    t.status = s;
    EXPECT_TRUE(t.isTerminal()) << s;
  }
  t.status = "running";
  EXPECT_FALSE(t.isTerminal());
  // The same stray number that the displays and viewers skip is an error in the transfer list.
  EXPECT_EQ(testing::ErrorKind(DeskFileTransfer::listFromJson(R"({"transfers":[1]})").error()), "Type");
  EXPECT_TRUE(DeskFileTransfer::listFromJson(R"({"transfers":null})")->empty());
}

DeskFileTransfer Transfer(std::string id, std::string status) {
  DeskFileTransfer t;
  t.id = std::move(id);
  t.status = std::move(status);
  return t;
}

TEST(UpsertDeskTransfersTest, MergesInPlaceAndAppendsNewIds) {
  auto current = std::make_shared<const std::vector<DeskFileTransfer>>(
      std::vector<DeskFileTransfer>{Transfer("a", "running"), Transfer("b", "queued")});
  // Compares pointers, not contents: an empty batch must give back the very same list.
  EXPECT_EQ(upsertDeskTransfers(current, {}).get(), current.get());

  // The batch order differs from the list order on purpose: b and a must keep their places, while
  // both c updates go to the end in the order they came.
  DeskTransferList merged = upsertDeskTransfers(
      current, {Transfer("c", "queued"), Transfer("b", "done"), Transfer("c", "running"), Transfer("a", "failed")});
  ASSERT_NE(merged.get(), current.get());
  std::vector<std::string> got;
  for (const DeskFileTransfer& t : *merged) got.push_back(t.id + ":" + t.status);
  // c is new against the current list both times it comes, so it is appended twice.
  EXPECT_EQ(got, (std::vector<std::string>{"a:failed", "b:done", "c:queued", "c:running"}));
  // The input list must still show the old status, which proves that the merge worked on a copy.
  EXPECT_EQ((*current)[0].status, "running");
  // A null list is a valid start, as before a first poll.
  EXPECT_EQ(upsertDeskTransfers(nullptr, {Transfer("z", "done")})->size(), 1u);
}

}  // namespace
}  // namespace velmora::bridge
