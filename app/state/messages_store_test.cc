/*
 * Runs the store's loading, editing, querying and pruning against an in-memory preference store
 * that counts writes and can be told to fail them. Times are mostly small offsets from kMay1, so
 * order and age are exact. Edits show in the list at once, so a test waits on the returned Pending
 * only where the outcome of the write matters. The retention tests add real files and links in a
 * temporary directory and a clock that stands still.
 */
#include "app/state/messages_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/util/test_wait.h"
#include "host/testing/temp_dir.h"

namespace velmora::state {
namespace {

using util::MemoryPrefStore;
using util::Timestamp;
using util::WaitFor;

// One day in microseconds, the unit of Timestamp::micros: 24 * 3600 * 1'000'000.
constexpr int64_t kDay = 86'400'000'000;
// 2024-05-01T09:30:00.250Z
constexpr int64_t kMay1 = 1'714'555'800'250'000;

// Puts the text under the store's own key, so load finds it as if an earlier run had written it.
std::shared_ptr<MemoryPrefStore> Stored(const std::string& text) {
  return std::make_shared<MemoryPrefStore>(
      std::map<std::string, util::PrefValue, std::less<>>{{std::string(PersistedMessagesStore::kStoreKey), text}});
}

// A received text with status sent and no sentTs; tests for outgoing records change those fields
// on a copy.
FileMessage Text(const std::string& id, const std::string& peer, int64_t micros) {
  FileMessage m;
  m.id = id;
  m.peerId = peer;
  m.peerLabel = peer + "-label";
  m.direction = MessageDirection::receive;
  m.kind = MessageKind::text;
  m.ts = Timestamp{micros};
  m.text = "hello " + id;
  return m;
}

// Keeps the list's order, so comparing ids also checks sorting and position.
std::vector<std::string> Ids(const std::vector<FileMessage>& list) {
  std::vector<std::string> ids;
  for (const FileMessage& m : list) ids.push_back(m.id);
  return ids;
}

TEST(MessagesStoreTest, LoadKeepsWhatCanBeRead) {
  struct Case {
    const char* name;
    std::string stored;
    std::vector<std::string> ids;
  };
  const std::string ts = R"("ts":"2024-05-01T09:30:00.250Z")";
  // The cases separate stopping from skipping: after the numeric peerId the well-formed "d" is
  // lost, while after the unreadable "yesterday" reading goes on and "c" is kept.
  const std::vector<Case> cases = {
      {"not JSON", "{[", {}},
      {"not an array", R"({"id":"a",)" + ts + "}", {}},
      {"empty", "", {}},
      {"third has a numeric peerId", R"([{"id":"a",)" + ts + R"(},{"id":"b",)" + ts + R"(},{"id":"c","peerId":7,)" +
                                          ts + R"(},{"id":"d",)" + ts + "}]",
       {"a", "b"}},
      {"numeric ts ends the reading", R"([{"id":"a",)" + ts + R"(},{"id":"b","ts":5},{"id":"c",)" + ts + "}]", {"a"}},
      {"no ts or a bad one is skipped; non-objects too",
       R"([{"id":"a"},{"id":"b","ts":"yesterday"},3,"x",{"id":"c",)" + ts + "}]",
       {"c"}},
      {"sorted by time", R"([{"id":"late","ts":"2024-05-02T00:00:00Z"},{"id":"early","ts":"2024-05-01T00:00:00Z"}])",
       {"early", "late"}},
  };
  for (const Case& c : cases) {
    auto prefs = Stored(c.stored);
    auto store = PersistedMessagesStore::load(prefs);
    EXPECT_EQ(Ids(store->all()), c.ids) << c.name;
    EXPECT_EQ(prefs->writes(), 0) << c.name;  // loading never rewrites
  }
}

TEST(MessagesStoreTest, UnknownNamesAndLooseNumbersReadAsDefaults) {
  // Each enum gets a name it does not know, and sentTs a text that is no time. That leaves only
  // sentTs unset, whereas the same text in ts would drop the record.
  auto store = PersistedMessagesStore::load(Stored(
      R"([{"id":"a","ts":"2024-05-01T09:30:00.250Z","direction":"sideways","kind":"odd","status":"lost",)"
      R"("size":12.9,"sentTs":"garbage"}])"));
  ASSERT_EQ(store->all().size(), 1u);
  const FileMessage& m = store->all()[0];
  EXPECT_EQ(m.direction, MessageDirection::receive);
  EXPECT_EQ(m.kind, MessageKind::incoming);
  EXPECT_EQ(m.status, MessageStatus::sent);
  // Cut, not rounded, which would give 13.
  EXPECT_EQ(m.size, 12);
  EXPECT_FALSE(m.sentTs);
  EXPECT_FALSE(m.savedPathIsRelative);
  EXPECT_EQ(m.ts, Timestamp{kMay1});  // in local time
  EXPECT_EQ(MessageEnumText(m.direction), "MessageDirection.receive");
  EXPECT_EQ(MessageEnumText(MessageKind::text), "MessageKind.text");
}

TEST(MessagesStoreTest, JsonWritesKeysInFieldOrderAndTimesInUtc) {
  FileMessage m = Text("recv:p:1", "p", kMay1);
  // savedPath, error, msgId, sentTs and sourcePath are unset and leave no key, while name and size
  // are written even when empty or zero.
  EXPECT_EQ(util::DumpJson(m.toJson()),
            R"({"id":"recv:p:1","peerId":"p","peerLabel":"p-label","direction":"receive","kind":"text","name":"",)"
            R"("size":0,"ts":"2024-05-01T09:30:00.250Z","text":"hello recv:p:1","status":"sent",)"
            R"("savedPathIsRelative":false})");
  m.direction = MessageDirection::send;
  m.msgId = "mid";
  // 123 microseconds on top of .250 seconds must come out as .250123, so nothing below a
  // millisecond is lost.
  m.sentTs = Timestamp{kMay1 + 123};
  m.sourcePath = "/src";
  m.error = "e";
  const util::Json json = m.toJson();
  EXPECT_EQ(json["sentTs"], "2024-05-01T09:30:00.250123Z");
  EXPECT_EQ(json.begin().key(), "id");
  // toJson puts sourcePath last, so the first and last key together show that insertion order is
  // kept.
  EXPECT_EQ((--json.end()).key(), "sourcePath");
  const auto back = FileMessage::fromJson(json);
  ASSERT_TRUE(back.ok() && back->has_value());
  // Compares every field through the defaulted operator==, so a field left out of toJson or
  // fromJson shows up here once it is given a value above.
  EXPECT_EQ(**back, m);
}

TEST(MessagesStoreTest, AddReplacesInPlaceAndTrimsTheOldest) {
  auto prefs = std::make_shared<MemoryPrefStore>();
  auto store = PersistedMessagesStore::load(prefs);
  int notified = 0;
  store->AddListener([&] { ++notified; });
  // Fills the list exactly to its limit, m0 to m499, with nothing trimmed yet.
  for (int i = 0; i < 500; ++i) store->add(Text("m" + std::to_string(i), "p", kMay1 + i));
  // Its ts is earlier than that of the record it replaces, yet it must stay at index 3.
  FileMessage changed = Text("m3", "p", kMay1);
  changed.text = "edited";
  ASSERT_TRUE(WaitFor(store->add(changed))->ok());
  ASSERT_EQ(store->all().size(), 500u);
  EXPECT_EQ(store->all()[3].text, "edited");  // in place, nothing trimmed
  // The 501st record pushes out m0 although both have the same ts, since trimming goes by
  // position.
  ASSERT_TRUE(WaitFor(store->add(Text("m500", "p", kMay1)))->ok());
  EXPECT_EQ(store->all().size(), 500u);
  EXPECT_EQ(store->all().front().id, "m1");
  EXPECT_EQ(store->all().back().id, "m500");
  // 500 additions, one replacement and one more addition, each notifying once.
  EXPECT_EQ(notified, 502);
  // The stored array is the list; a reload reads it all.
  EXPECT_EQ(Ids(PersistedMessagesStore::load(prefs)->all()).size(), 500u);
}

TEST(MessagesStoreTest, ChangesWriteOnlyWhenSomethingChanged) {
  auto prefs = std::make_shared<MemoryPrefStore>();
  auto store = PersistedMessagesStore::load(prefs);
  ASSERT_TRUE(WaitFor(store->add(Text("a", "p", kMay1)))->ok());
  const int writes = prefs->writes();
  // These three calls find no record: each must succeed and leave the write count as it was.
  EXPECT_TRUE(WaitFor(store->update("missing", {.status = MessageStatus::failed}))->ok());
  EXPECT_TRUE(WaitFor(store->removeById("missing"))->ok());
  EXPECT_TRUE(WaitFor(store->removeConversation("nobody"))->ok());
  EXPECT_EQ(prefs->writes(), writes);
  // Only status and error are given, so the text must survive the update.
  ASSERT_TRUE(WaitFor(store->update("a", {.status = MessageStatus::failed, .error = "x"}))->ok());
  EXPECT_EQ(store->all()[0].status, MessageStatus::failed);
  EXPECT_EQ(store->all()[0].error, "x");
  EXPECT_EQ(store->all()[0].text, "hello a");
  // A failed write reaches the caller; the change stays in memory.
  prefs->set_fail_writes(true);
  EXPECT_FALSE(WaitFor(store->add(Text("b", "q", kMay1)))->ok());
  EXPECT_EQ(store->all().size(), 2u);
  prefs->set_fail_writes(false);
  // The record whose write failed is in the list like the others and can be removed once writes
  // work again.
  ASSERT_TRUE(WaitFor(store->removeConversation("q"))->ok());
  EXPECT_EQ(Ids(store->all()), std::vector<std::string>{"a"});
}

TEST(MessagesStoreTest, ConversationsLabelsAndPending) {
  auto store = PersistedMessagesStore::load(std::make_shared<MemoryPrefStore>());
  FileMessage oldA = Text("a1", "A", kMay1);
  FileMessage newB = Text("b1", "B", kMay1 + 10);
  FileMessage idLabel = Text("b2", "B", kMay1 + 20);
  idLabel.peerLabel = "B";
  FileMessage lateNoLabel = Text("a2", "A", kMay1 + 5);
  lateNoLabel.peerLabel = "";
  FileMessage pendingText = Text("s1", "A", kMay1 + 1);
  pendingText.direction = MessageDirection::send;
  pendingText.status = MessageStatus::pending;
  pendingText.sentTs = Timestamp{kMay1 + 30};
  // Copies the ts of kMay1 + 1 along with the rest, which becomes its send time once sentTs is
  // cleared below.
  FileMessage failedFile = pendingText;
  failedFile.id = "s2";
  failedFile.kind = MessageKind::sent;
  failedFile.status = MessageStatus::failed;
  failedFile.sentTs.reset();  // its ts, kMay1 + 1, counts
  FileMessage delivered = pendingText;
  delivered.id = "s3";
  delivered.status = MessageStatus::sent;
  for (const FileMessage& m : {oldA, newB, idLabel, lateNoLabel, pendingText, failedFile, delivered}) store->add(m);
  const auto summaries = store->conversations();
  ASSERT_EQ(summaries.size(), 2u);
  // B comes first because its last record is at +20; A's last is a2 at +5, ahead of its three
  // outgoing records at +1.
  EXPECT_EQ(summaries[0].peerId, "B");
  EXPECT_EQ(summaries[0].lastMessage.id, "b2");
  EXPECT_EQ(summaries[1].lastMessage.id, "a2");
  // a2 is A's newest record but has no label, so the label comes from an older one.
  EXPECT_EQ(store->peerLabelFor("A"), "A-label");
  EXPECT_EQ(store->peerLabelFor("B"), "B-label");  // the id as label does not count
  EXPECT_EQ(store->peerLabelFor("C"), "C");
  // s2 sorts by its ts at +1 and s1 by its sentTs at +30, although both have the same ts; s3 is
  // already sent and left out.
  EXPECT_EQ(Ids(store->pendingFor("A")), (std::vector<std::string>{"s2", "s1"}));
  EXPECT_EQ(Ids(store->forPeer("B")), (std::vector<std::string>{"b1", "b2"}));
  EXPECT_TRUE(store->hasMsg("") == false);
}

// The members are built in the order declared, so tmp_ has to stand before the paths made from it.
// The store is created in SetUp, once the folders exist.
class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(docs_);
    std::filesystem::create_directories(outside_);
    // The clock reads now_ at each call, so it stands still unless a test changes that member.
    store_ = PersistedMessagesStore::load(prefs_, [this] { return now_; });
  }
  std::string Write(const std::filesystem::path& p) {
    std::ofstream(p) << "data";
    return p.string();
  }
  // A saved file record made `days` days ago.
  void Saved(const std::string& id, const std::string& path, bool relative, int64_t days) {
    FileMessage m = Text(id, "p", now_.micros - days * kDay);
    m.kind = MessageKind::saved;
    m.savedPath = path;
    m.savedPathIsRelative = relative;
    // The Pending is dropped: the record is in the list as soon as add returns.
    store_->add(m);
  }

  hosttest::TempDir tmp_{"messages-retention"};
  std::filesystem::path docs_ = tmp_ / "docs";
  std::filesystem::path outside_ = tmp_ / "outside";
  std::shared_ptr<MemoryPrefStore> prefs_ = std::make_shared<MemoryPrefStore>();
  Timestamp now_{kMay1 + 100 * kDay};
  std::unique_ptr<PersistedMessagesStore> store_;
};

TEST_F(RetentionTest, SevenDaysRemovesOldRecordsAndOnlyTheirFilesInTheDocumentsFolder) {
  ASSERT_TRUE(WaitFor(prefs_->Set("velmora.retentionDays", int64_t{7}))->ok());
  Write(docs_ / "old.txt");
  Write(docs_ / "new.txt");
  const std::string absolute = Write(outside_ / "absolute.txt");
  const std::string escaped = Write(outside_ / "x");
  const std::string linked = Write(outside_ / "linked.txt");
  std::filesystem::create_symlink(linked, docs_ / "link");
  std::filesystem::create_directory_symlink(outside_, docs_ / "dirlink");
  Saved("old", "old.txt", true, 8);
  Saved("new", "new.txt", true, 6);
  Saved("absolute", absolute, false, 8);
  // The joined path climbs out of docs_, so its folder resolves to outside_ and the file must
  // stay.
  Saved("escape", "../outside/x", true, 8);
  // Here the folder is docs_ itself and the last part is the link; neither the link nor its target
  // may go.
  Saved("link", "link", true, 8);
  // No ".." in this path: only resolving the folder shows that dirlink leads to outside_.
  Saved("through-link", "dirlink/x", true, 8);
  const auto pruned = WaitFor(pruneMessagesForRetention(*store_, docs_.string()));
  ASSERT_TRUE(pruned && pruned->ok());
  // All five records of 8 days count and are removed, though old.txt is the only file deleted.
  EXPECT_EQ(**pruned, 5);
  EXPECT_EQ(Ids(store_->all()), std::vector<std::string>{"new"});
  EXPECT_FALSE(std::filesystem::exists(docs_ / "old.txt"));
  EXPECT_TRUE(std::filesystem::exists(docs_ / "new.txt"));
  EXPECT_TRUE(std::filesystem::exists(absolute));
  EXPECT_TRUE(std::filesystem::exists(escaped));
  EXPECT_TRUE(std::filesystem::exists(linked));
  EXPECT_TRUE(std::filesystem::is_symlink(docs_ / "link"));
}

TEST_F(RetentionTest, ZeroKeepsEverythingAndAbsentMeansThirtyDays) {
  Write(docs_ / "a.txt");
  Saved("a", "a.txt", true, 31);
  // b.txt is never written; at 29 days the record is kept, so its file is not looked for.
  Saved("b", "b.txt", true, 29);
  ASSERT_TRUE(WaitFor(prefs_->Set("velmora.retentionDays", int64_t{0}))->ok());
  EXPECT_EQ(**WaitFor(pruneMessagesForRetention(*store_, docs_.string())), 0);
  EXPECT_EQ(store_->all().size(), 2u);
  // With the key gone the default of 30 days applies: the record of 31 days goes and the one of 29
  // stays.
  ASSERT_TRUE(WaitFor(prefs_->Remove("velmora.retentionDays"))->ok());
  EXPECT_EQ(**WaitFor(pruneMessagesForRetention(*store_, docs_.string())), 1);
  EXPECT_EQ(Ids(store_->all()), std::vector<std::string>{"b"});
  EXPECT_FALSE(std::filesystem::exists(docs_ / "a.txt"));
}

TEST(SavedPathTest, ResolvesRelativeUnderTheBase) {
  FileMessage m;
  // Without a savedPath the answer is empty, not the base folder.
  EXPECT_EQ(resolveSavedPath(m, "/docs"), "");
  m.savedPath = "/abs/f";
  // The flag decides, not the form of the path: while it is false the base is ignored.
  EXPECT_EQ(resolveSavedPath(m, "/docs"), "/abs/f");
  m.savedPath = "f";
  m.savedPathIsRelative = true;
  EXPECT_EQ(resolveSavedPath(m, "/docs"), "/docs/f");
  // The variable holds for the whole process, so it is cleared again after the check.
  setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(documentsDir(), "/data/velmora/documents");
  unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace velmora::state
