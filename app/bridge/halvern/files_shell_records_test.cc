#include "app/bridge/halvern/files_shell_records.h"

#include <gtest/gtest.h>

#include "app/bridge/halvern/files_shell_ops.h"
#include "app/bridge/halvern/testing/error_kind.h"

namespace velmora::bridge {
namespace {

TEST(SftpRecordsTest, ListingOutcomes) {
  SftpListResult ok = SftpListResult::fromJson(R"({"ok":true})");
  EXPECT_TRUE(ok.ok);
  EXPECT_TRUE(ok.entries.empty());
  EXPECT_EQ(ok.path, "");
  EXPECT_EQ(SftpListResult::fromJson(R"({"ok":false})").error, "sftpList failed");
  EXPECT_EQ(SftpListResult::fromJson(R"({"ok":false,"error":""})").error, "");
  for (const char* bad : {R"({"ok":true,"entries":[1]})", R"({"ok":true,"entries":5})",
                          R"({"ok":true,"entries":[{"size":"x"}]})", "nope"}) {
    SftpListResult l = SftpListResult::fromJson(bad);
    EXPECT_FALSE(l.ok) << bad;
    EXPECT_TRUE(l.error.starts_with("malformed sftpList payload: ")) << l.error;
  }
  EXPECT_EQ(SftpStatResult::fromJson(R"({"ok":false})").error, "");
  EXPECT_TRUE(SftpStatResult::fromJson("[").error.starts_with("malformed sftpStat payload: "));
}

TEST(SftpRecordsTest, EntriesAndResultsWriteTheirFixedForms) {
  SftpEntry e = *SftpEntry::fromMap(Json::parse(R"({"name":"a","modUnix":0,"mode":"lrwx","size":3.7})"));
  EXPECT_EQ(e.modUnix, (Timestamp{0, false}));
  EXPECT_TRUE(e.isSymlink());
  EXPECT_EQ(util::DumpJson(e.toJson()), R"({"name":"a","dir":false,"size":3,"modUnix":0,"mode":"lrwx","target":""})");
  EXPECT_TRUE(SftpEntry::fromMap(Json::parse(R"({"target":"/x"})"))->isSymlink());
  EXPECT_EQ(SftpEntry::fromMap(Json::parse(R"({"modUnix":1700000000})"))->toJson()["modUnix"], 1700000000);
  EXPECT_EQ(testing::ErrorKind(SftpEntry::fromMap(Json::parse(R"({"modUnix":9e15})")).error()), "Type");

  SftpListResult failed;
  EXPECT_EQ(failed.toJson(), R"({"ok":false,"error":""})");
  SftpListResult listing = SftpListResult::fromJson(R"({"ok":true,"path":"/p","parent":"/","entries":[{"name":"b"}]})");
  EXPECT_EQ(SftpListResult::fromJson(listing.toJson()), listing);
  // A read-only folder keeps its mark across the window channel.
  listing.readOnly = true;
  EXPECT_EQ(SftpListResult::fromJson(listing.toJson()), listing);

  EXPECT_EQ(util::DumpJson(SftpStatResult{}.toJson()), R"({"ok":false})");
  EXPECT_EQ(SftpTransferResult{}.toJson(), R"({"ok":false,"bytes":0,"path":"","cancelled":false})");
  EXPECT_EQ((SftpTransferResult{true, 5, "/r", "late", false}.toJson()),
            R"({"ok":true,"bytes":5,"path":"/r","cancelled":false,"error":"late"})");
  EXPECT_TRUE(SftpTransferResult::fromJson(R"({"ok":1})").error.starts_with("malformed sftp transfer payload: "));
}

TEST(SftpRecordsTest, ProgressEvents) {
  EXPECT_EQ(SftpTransferProgress::fromJson(R"({"id":"u"})")->total, -1);
  EXPECT_EQ((SftpTransferProgress{"u", "upload", 1, 2}.toJson()), R"({"id":"u","op":"upload","bytes":1,"total":2})");
  for (const char* ev :
       {R"({"type":"sftpTransfers","transfers":5})", "not json", "[]", R"({"transfers":[{"id":5}]})"}) {
    EXPECT_TRUE(SftpTransferProgress::listFromEventJson(ev).empty()) << ev;
  }
  EXPECT_EQ(SftpTransferProgress::listFromEventJson(R"({"transfers":[1,{"id":"a","bytes":2}]})"),
            (std::vector<SftpTransferProgress>{{"a", "", 2, -1}}));
}

TEST(SftpProgressFilterTest, FirstMatchDedupeAndTheFirstAlwaysDelivered) {
  using P = SftpTransferProgress;
  struct Step {
    std::vector<P> event;
    std::optional<int64_t> delivered_bytes;
  } steps[] = {
      {{{"other", "upload", 1, 9}}, std::nullopt},
      {{{"u", "upload", 0, -1}}, 0},  // the very first match, though its values could look like a start
      {{{"u", "upload", 0, -1}}, std::nullopt},
      {{{"u", "upload", 4, 10}, {"u", "upload", 6, 10}}, 4},
      {{{"u", "upload", 4, 10}}, std::nullopt},
      {{{"u", "upload", 4, 12}}, 4},  // the total changed
      {{}, std::nullopt},
      {{{"u", "upload", 10, 12}}, 10},
  };
  SftpProgressFilter f("u");
  for (size_t i = 0; i < std::size(steps); ++i) {
    std::optional<P> got = f.Next(steps[i].event);
    EXPECT_EQ(got ? std::optional<int64_t>(got->bytes) : std::nullopt, steps[i].delivered_bytes) << "step " << i;
  }
  SftpProgressFilter fresh("u");
  EXPECT_TRUE(fresh.Next({{"u", "download", -1, -2}}).has_value());
}

TEST(MeshRecordsTest, PortsAndSessionIdsAreIntegerOnly) {
  EXPECT_EQ(testing::ErrorKind(MeshFSStatus::fromJson(R"({"port":8080.0})").error()), "Type");
  EXPECT_EQ(testing::ErrorKind(MeshExecStatus::fromJson(R"({"port":8080.0})").error()), "Type");
  EXPECT_EQ(testing::ErrorKind(MeshSessionResult::fromJson(R"({"sessionID":8080.0})").error()), "Type");
  EXPECT_EQ(MeshFSStatus::fromJson(R"({"port":8080})")->port, 8080);
  EXPECT_FALSE(MeshFSStatus::fromJson(R"({"running":true})")->port.has_value());
  EXPECT_EQ(MeshSessionResult::fromJson(R"({"startCursor":7.9})")->startCursor, 7);
  EXPECT_EQ(MeshSessionResult::fromJson("")->error, "empty response");
}

TEST(MeshRecordsTest, ReadStatusIsDerived) {
  struct Case {
    const char* doc;
    const char* status;
    bool eof;
  } cases[] = {
      {R"({"ok":false})", "disconnected", false},
      {R"({"error":"gone"})", "disconnected", false},
      {R"({"eof":true})", "exited", true},
      {R"({"status":"superseded"})", "superseded", true},
      {R"({"status":"terminated"})", "terminated", true},
      {R"({"status":"not_found","error":"unknown"})", "not_found", false},
      {R"({"status":"","ok":true})", "attached", false},
      {"{}", "attached", false},
      {"", "disconnected", false},
  };
  for (const Case& c : cases) {
    halvern::Result<MeshExecReadResult> r = MeshExecReadResult::fromJson(c.doc);
    ASSERT_TRUE(r.ok()) << c.doc;
    EXPECT_EQ(r->status, c.status) << c.doc;
    EXPECT_EQ(r->eof, c.eof) << c.doc;
  }
  EXPECT_EQ(MeshExecReadResult::fromJson("")->error, "empty response");
}

}  // namespace
}  // namespace velmora::bridge
